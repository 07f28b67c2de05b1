#include "plugins/filesystem/delete_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plugins/filesystem/remove_tree.hpp"

namespace relay::plugins::filesystem {

namespace {

FsResult<void> remove_resolved(const ResolvedMountPath& path, bool recursive) {
  const FilesystemError file_failed = FilesystemError::internal("failed to delete file");
  auto target = mount_target(path);
  if (!target) return std::unexpected(file_failed);
  // The entry itself is removed, a link as a link, in the directory the guard reached.
  auto at = target->locate(false);
  if (!at) return std::unexpected(shortage_or(path.mount, at.error(), file_failed));
  // A link to a directory counts as a directory here, as the caller sees it.
  auto st = target->stat_following();
  if (!st && shortage_of(st.error())) return std::unexpected(shortage_or(path.mount, st.error(), file_failed));
  if (st && S_ISDIR(st->st_mode)) {
    if (recursive) {
      // A link is removed as a link; a real directory with its content.
      if (auto removed = remove_tree_at(at->dir.get(), at->name); !removed)
        return std::unexpected(
            shortage_or(path.mount, removed.error(), FilesystemError::internal("failed to delete directory")));
      return {};
    }
    if (::unlinkat(at->dir.get(), at->name.c_str(), AT_REMOVEDIR) != 0)
      return std::unexpected(FilesystemError{"directory is not empty", 409});
    return {};
  }
  if (::unlinkat(at->dir.get(), at->name.c_str(), 0) != 0) return std::unexpected(file_failed);
  return {};
}

}  // namespace

FsResult<DeleteResponse> delete_operation(const config::Config& config, std::string_view mount_name,
                                          const DeleteRequest& req) {
  auto mount = mount_from_config(config, mount_name);
  if (!mount) return std::unexpected(std::move(mount.error()));
  auto resolved = resolve_existing(*mount, req.path, false);
  if (!resolved) {
    if (resolved.error().status == 404 && req.missing_ok) return DeleteResponse{mount->name, req.path, false};
    return std::unexpected(std::move(resolved.error()));
  }
  // Only '.' components: the mount root itself, which is never deleted.
  if (resolved->absolute == resolved->root) return std::unexpected(FilesystemError::bad_request("path is required"));
  if (auto writable = ensure_writable(*resolved); !writable) return std::unexpected(std::move(writable.error()));
  if (auto removed = remove_resolved(*resolved, req.recursive); !removed)
    return std::unexpected(std::move(removed.error()));
  return DeleteResponse{mount->name, relative_string(resolved->relative), true};
}

}  // namespace relay::plugins::filesystem
