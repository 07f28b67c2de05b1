#include "plugins/filesystem/write_ops.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "plugins/filesystem/atomic_write.hpp"
#include "plugins/filesystem/entry.hpp"
#include "plugins/filesystem/path_lock.hpp"

namespace relay::plugins::filesystem {

namespace fs = std::filesystem;

namespace {

// The mount, the target resolved for creation, and the read-only refusal, in that order.
FsResult<ResolvedMountPath> writable_target(const config::Config& config, std::string_view mount_name,
                                            std::string_view path) {
  auto mount = mount_from_config(config, mount_name);
  if (!mount) return std::unexpected(std::move(mount.error()));
  auto resolved = resolve_create(*mount, path, false);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (auto writable = ensure_writable(*resolved); !writable) return std::unexpected(std::move(writable.error()));
  return resolved;
}

bool create_parent_dirs(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  return !ec;
}

}  // namespace

FsResult<WriteResponse> write_operation(const config::Config& config, std::string_view mount,
                                        const WriteRequest& req) {
  auto target = writable_target(config, mount, req.path);
  if (!target) return std::unexpected(std::move(target.error()));
  const fs::path& file = target->absolute;
  // Held from the existence test to the rename, so of two writes without
  // `overwrite` only one creates the file.
  PathLock lock(path_lock_key(file));

  const bool found = exists_following(file);
  if (found && !req.overwrite) return std::unexpected(FilesystemError{"path already exists", 409});
  if (req.create_parents) {
    if (!create_parent_dirs(file))
      return std::unexpected(FilesystemError::internal("failed to create parent directories"));
  } else if (!exists_following(file.parent_path())) {
    return std::unexpected(FilesystemError{"parent path not found", 404});
  }
  if (auto parent = verify_create_parent(*target); !parent) return std::unexpected(std::move(parent.error()));
  auto bytes = decode_content(req.content, req.encoding.value_or(FileEncoding::utf8));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!replace_file_content(file, *bytes)) return std::unexpected(FilesystemError::internal("failed to write file"));
  return WriteResponse{target->mount, relative_string(target->relative), bytes->size(), !found};
}

FsResult<AppendResponse> append_operation(const config::Config& config, std::string_view mount,
                                          const AppendRequest& req) {
  auto target = writable_target(config, mount, req.path);
  if (!target) return std::unexpected(std::move(target.error()));
  const fs::path& file = target->absolute;
  PathLock lock(path_lock_key(file));

  if (!req.create && !exists_following(file)) return std::unexpected(FilesystemError{"path not found", 404});
  if (auto parent = verify_create_parent(*target); !parent) return std::unexpected(std::move(parent.error()));
  auto bytes = decode_content(req.content, req.encoding.value_or(FileEncoding::utf8));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!append_file_content(file, *bytes, req.create))
    return std::unexpected(FilesystemError::internal("failed to append file"));
  return AppendResponse{target->mount, relative_string(target->relative), bytes->size()};
}

FsResult<MkdirResponse> mkdir_operation(const config::Config& config, std::string_view mount,
                                        const MkdirRequest& req) {
  const FilesystemError failed = FilesystemError::internal("failed to create directory");
  auto target = writable_target(config, mount, req.path);
  if (!target) return std::unexpected(std::move(target.error()));
  const fs::path& dir = target->absolute;

  const bool found = exists_following(dir);
  if (req.create_parents && !create_parent_dirs(dir)) return std::unexpected(failed);
  if (auto parent = verify_create_parent(*target); !parent) return std::unexpected(std::move(parent.error()));
  if (::mkdir(dir.c_str(), 0777) != 0) {
    const bool already_a_directory = errno == EEXIST && is_directory_following(dir);
    if (!req.create_parents || !already_a_directory) return std::unexpected(failed);
  }
  return MkdirResponse{target->mount, relative_string(target->relative), !found};
}

}  // namespace relay::plugins::filesystem
