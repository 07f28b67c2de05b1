#pragma once
// The reading operations: list a directory (or the tree below it), describe
// one entry, read a file. Plain blocking calls; the handlers run them on the
// blocking pool. They never change the file system.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/model.hpp"
#include "plugins/filesystem/path_guard.hpp"
#include "plugins/filesystem/types.hpp"

namespace relay::plugins::filesystem {

inline constexpr std::size_t kListLimit = 10000;
inline constexpr std::uint64_t kDefaultReadLimit = 1048576;
inline constexpr std::uint64_t kMaxReadLimit = 8388608;

// The entries of a directory of mount `mount` (the whole tree below it with
// `recursive`, ignore files honoured), at most `kListLimit`, sorted by path.
FsResult<ListResponse> list_operation(const config::Config& config, std::string_view mount, const ListRequest& req);

// The description of one entry, the link itself unless `follow_symlinks`.
FsResult<StatResponse> stat_operation(const config::Config& config, std::string_view mount, const StatRequest& req);

// At most the read limit of a regular file's first bytes, as UTF-8 text or base64.
FsResult<ReadResponse> read_operation(const config::Config& config, std::string_view mount, const ReadRequest& req);

}  // namespace relay::plugins::filesystem
