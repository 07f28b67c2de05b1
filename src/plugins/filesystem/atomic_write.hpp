#pragma once
// Replacing a file's whole content so that a reader, or a crash, sees either
// the old content or the new one, never a file cut short.
//
// The file is named by a directory descriptor and a name in it, as the mount
// path guard located it (links already resolved, so a link keeps pointing
// where it did and its destination changes); nothing is looked up by path.
// The new content goes to a temporary file in that directory, created
// exclusively and private until the content is complete, then given the old
// file's owner and mode (a new file: 0666 less the umask), flushed, and
// renamed over the target; the directory is flushed too. Any failure removes
// the temporary file. The target is written in place instead (truncate,
// write, close) where the directory allows no new file, where the old file's
// owner or group cannot be given to the new one, and where the rename over it
// is refused (a sticky directory, a file mounted on). Appending stays a plain
// append at the end of the file.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace relay::plugins::filesystem {

// Replaces the content of the regular file `name` in the directory `dir`, or
// creates it; an entry there that is not a regular file (a link included) is refused.
Status replace_file_content(int dir, const std::string& name, std::string_view data);

// Appends `data` to the end of the regular file `name` in `dir` (O_APPEND, a
// link not followed), creating it (0666 less the umask) when missing and `create` is set.
Status append_file_content(int dir, const std::string& name, std::string_view data, bool create);

// The name prefix of the temporary files `replace_file_content` makes beside `name`.
std::string temp_name_prefix(std::string_view name);

#ifdef RELAY_TESTING
// Faults injected into `replace_file_content` on the calling thread only.
struct WriteFaults {
  std::optional<std::size_t> fail_after_bytes{};  // writes of the content fail (EIO) past this many bytes
  int temp_create_errno = 0;                      // creating the temporary file fails with this error
};
// Sets the calling thread's faults (all cleared by `WriteFaults{}`).
void set_write_faults(WriteFaults faults);
#endif

}  // namespace relay::plugins::filesystem
