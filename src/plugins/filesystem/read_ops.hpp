#pragma once
// The reading operations: list a directory (or the tree below it), describe
// one entry, read a file. Plain blocking calls; the handlers run them on the
// blocking pool. They never change the file system.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/model.hpp"
#include "http/answer_room.hpp"
#include "plugins/filesystem/path_guard.hpp"
#include "plugins/filesystem/types.hpp"

namespace relay::plugins::filesystem {

inline constexpr std::size_t kListLimit = 10000;
inline constexpr std::uint64_t kDefaultReadLimit = 1048576;
inline constexpr std::uint64_t kMaxReadLimit = 8388608;

// Each operation whose answer may be large asks `room` for what its answer
// holds in memory as it grows (its records and the text they make), and
// stops with FilesystemError::no_room() when it is refused.

// The entries of a directory of mount `mount` (the whole tree below it with
// `recursive`, ignore files honoured), at most `kListLimit`, sorted by path.
FsResult<ListResponse> list_operation(const config::Config& config, std::string_view mount, const ListRequest& req,
                                      const http::AnswerRoom& room = {});

// The description of one entry, the link itself unless `follow_symlinks`.
FsResult<StatResponse> stat_operation(const config::Config& config, std::string_view mount, const StatRequest& req);

// At most the read limit of a regular file's first bytes, as UTF-8 text or base64.
FsResult<ReadResponse> read_operation(const config::Config& config, std::string_view mount, const ReadRequest& req,
                                      const http::AnswerRoom& room = {});

}  // namespace relay::plugins::filesystem
