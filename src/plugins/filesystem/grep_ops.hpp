#pragma once
// Grep: the lines of the text files below a path of a mount that match a
// regular expression, up to a limit. It only reads, so read-only mounts allow it.

#include <cstdint>
#include <string_view>

#include "config/model.hpp"
#include "http/answer_room.hpp"
#include "plugins/filesystem/path_guard.hpp"
#include "plugins/filesystem/types.hpp"

namespace relay::plugins::filesystem {

inline constexpr std::uint32_t kGrepDefaultMatches = 200;
inline constexpr std::uint32_t kGrepMaxMatches = 1000;
inline constexpr std::uint32_t kGrepMaxContextLines = 5;

// Searches the regular files below the request's path (or that one file),
// walking with the ignore files honoured, hidden entries included and links
// not followed. Files that cannot be read or are not UTF-8 are passed over.
// 400 "pattern is required", "context_lines exceeds limit", "invalid grep
// pattern"; 500 "grep traversal failed" when the walk reports an error;
// besides the path guard's errors. The matches take their room in the answer
// as they are found (`room`; FilesystemError::no_room() when refused).
FsResult<GrepResponse> grep_operation(const config::Config& config, std::string_view mount, const GrepRequest& req,
                                      const http::AnswerRoom& room = {});

// Whether the `include` filter selects a file name: "*" every name, "*X"
// names ending with X, "X*" names beginning with X, the empty text none,
// anything else the name itself. Bytes compare exactly.
bool include_selects(std::string_view include, std::string_view name);

}  // namespace relay::plugins::filesystem
