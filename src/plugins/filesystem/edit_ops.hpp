#pragma once
// Editing a UTF-8 text file by exact replacement: every edit must find its
// text the required number of times, and the file is rewritten once, only
// when all of them did. The read and the rewrite hold the file's lock (see
// path_lock.hpp), so concurrent edits of one file within the process never
// lose one; the rewrite replaces the content in one step (atomic_write.hpp).
// Neither the file nor the edited text may exceed `kEditMaxBytes`, which
// bounds what one edit holds in memory; the limit is checked before the text
// is read or built.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "plugins/filesystem/path_guard.hpp"
#include "plugins/filesystem/types.hpp"

namespace relay::plugins::filesystem {

// The largest file an edit reads and the largest text it builds: 256 MiB.
inline constexpr std::size_t kEditMaxBytes = std::size_t{256} << 20;

struct EditedText {
  std::string text;
  std::vector<AppliedEditResult> applied;  // one per edit, in order
};

// Applies `edits` one after another to `text`. Occurrences are counted from
// the start without overlapping and replaced in one pass; 400 "old_text must
// be non-empty", 409 "edit match cardinality conflict" when an edit finds its
// text no time, or more than once without `replace_all`, 400 "edited text
// would exceed the 256 MiB edit limit" before a text that large is built.
FsResult<EditedText> apply_edits(std::string text, const std::vector<FileEdit>& edits);

// The edit route's operation: 400 "edits must be non-empty" before anything
// else, then the mount, the existing file, the read-only refusal, 400 "file
// exceeds the 256 MiB edit limit", 400 "file is not valid UTF-8", the edits,
// and 500 "failed to write file".
FsResult<EditResponse> edit_operation(const config::Config& config, std::string_view mount,
                                      const EditRequest& req);

}  // namespace relay::plugins::filesystem
