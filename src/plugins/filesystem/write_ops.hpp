#pragma once
// The operations that create or change one entry: write a whole file, append
// to one, make a directory. Plain blocking calls; the handlers run them on the
// blocking pool. Write and append of one file are serialised within the
// process (see path_lock.hpp), and a write replaces the file's content in one
// step (see atomic_write.hpp).

#include <string_view>

#include "config/model.hpp"
#include "plugins/filesystem/path_guard.hpp"
#include "plugins/filesystem/types.hpp"

namespace relay::plugins::filesystem {

// Creates or replaces a file with the decoded content: 409 "path already
// exists" without `overwrite`, missing folders made with `create_parents`.
FsResult<WriteResponse> write_operation(const config::Config& config, std::string_view mount,
                                        const WriteRequest& req);

// Adds the decoded content to the end of a file, created only with `create`.
FsResult<AppendResponse> append_operation(const config::Config& config, std::string_view mount,
                                          const AppendRequest& req);

// Makes a directory; with `create_parents` also the missing ones above it,
// and an existing directory counts as success.
FsResult<MkdirResponse> mkdir_operation(const config::Config& config, std::string_view mount,
                                        const MkdirRequest& req);

}  // namespace relay::plugins::filesystem
