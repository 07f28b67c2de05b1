#pragma once
// Moving an entry to a new place in the same mount with one rename. A move
// never loses data: an entry moved onto itself stays as it is, a directory
// is never moved into itself, and a destination that has to be replaced is
// first set aside and only removed once the rename has succeeded (it is put
// back when the rename fails).

#include <string_view>

#include "config/model.hpp"
#include "plugins/filesystem/path_guard.hpp"
#include "plugins/filesystem/types.hpp"

namespace relay::plugins::filesystem {

// Moves `source` to `destination` (both resolved in one mount): 409
// "destination already exists" unless `overwrite`, 404 "parent path not
// found", 500 "failed to move path" (also for a directory moved into itself
// or a destination directory holding the source) or "failed to overwrite
// destination". A source that is the destination entry itself is left alone;
// a destination that is another hard link of the source file stays, and the
// source's name is removed, as a rename between two names would have left it.
FsResult<void> move_path(const ResolvedMountPath& source, const ResolvedMountPath& destination, bool overwrite);

// The move request on mount `mount`: the guard's checks of both paths, the
// read-only check, then `move_path`. The mount root cannot be moved (400
// "path is required", as for the empty path).
FsResult<MoveResponse> move_operation(const config::Config& config, std::string_view mount, const MoveRequest& req);

}  // namespace relay::plugins::filesystem
