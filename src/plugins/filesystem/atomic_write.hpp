#pragma once
// Replacing a file's whole content so that a reader, or a crash, sees either
// the old content or the new one, never a file cut short.
//
// The new content goes to a temporary file beside the final target (links
// resolved, so a link keeps pointing where it did and its destination
// changes), created exclusively and private until the content is complete,
// then given the old file's mode (a new file: 0666 less the umask), flushed,
// and renamed over the target; the folder is flushed too. Any failure removes
// the temporary file. Where the folder allows no new file, the target is
// written in place instead (truncate, write, close). Appending stays a plain
// append at the end of the file.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "error.hpp"

namespace relay::plugins::filesystem {

// Replaces the content of the regular file at `target`, or creates it; an
// existing entry that is not a regular file is refused.
Status replace_file_content(const std::filesystem::path& target, std::string_view data);

// Appends `data` to the end of the regular file at `target` (O_APPEND), creating
// it (0666 less the umask) when missing and `create` is set.
Status append_file_content(const std::filesystem::path& target, std::string_view data, bool create);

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
