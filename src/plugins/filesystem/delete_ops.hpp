#pragma once
// Deleting one entry of a mount: a file or link as itself, a directory only
// when empty unless the whole tree is asked for. Links are never followed
// into a removal, and the mount root itself is never deleted.

#include <string_view>

#include "config/model.hpp"
#include "plugins/filesystem/path_guard.hpp"
#include "plugins/filesystem/types.hpp"

namespace relay::plugins::filesystem {

// The delete request on mount `mount`: the guard's checks (a missing path is
// `deleted` false with `missing_ok`, also on a read-only mount), the
// read-only check, then the removal: 500 "failed to delete directory", 409
// "directory is not empty" or 500 "failed to delete file". The mount root is
// refused with 400 "path is required", as the empty path is.
FsResult<DeleteResponse> delete_operation(const config::Config& config, std::string_view mount,
                                          const DeleteRequest& req);

}  // namespace relay::plugins::filesystem
