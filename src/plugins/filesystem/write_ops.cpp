#include "plugins/filesystem/write_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "plugins/filesystem/atomic_write.hpp"
#include "plugins/filesystem/entry.hpp"
#include "plugins/filesystem/path_lock.hpp"

namespace relay::plugins::filesystem {

namespace {

struct Writable {
  ResolvedMountPath resolved;
  MountTarget target;
};

// The mount, the target resolved for creation, and the read-only refusal, in that order.
FsResult<Writable> writable_target(const config::Config& config, std::string_view mount_name, std::string_view path,
                                   const FilesystemError& unreachable) {
  auto mount = mount_from_config(config, mount_name);
  if (!mount) return std::unexpected(std::move(mount.error()));
  auto resolved = resolve_create(*mount, path, false);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (auto writable = ensure_writable(*resolved); !writable) return std::unexpected(std::move(writable.error()));
  auto target = mount_target(*resolved);
  if (!target) return std::unexpected(unreachable);
  return Writable{std::move(*resolved), std::move(*target)};
}

// Whether the target exists, links followed; the 503 of `shortage_or` when
// the system lacked descriptors to look, which tells nothing either way.
FsResult<bool> exists(const Writable& at) {
  auto st = at.target.stat_following();
  if (!st && shortage_of(st.error())) return std::unexpected(shortage_or(at.resolved.mount, st.error(), {}));
  return st.has_value();
}

}  // namespace

FsResult<WriteResponse> write_operation(const config::Config& config, std::string_view mount,
                                        const WriteRequest& req) {
  const FilesystemError write_failed = FilesystemError::internal("failed to write file");
  auto found_target = writable_target(config, mount, req.path, write_failed);
  if (!found_target) return std::unexpected(std::move(found_target.error()));
  const auto& [resolved, target] = *found_target;
  // Held from the existence test to the rename, so of two writes without
  // `overwrite` only one creates the file.
  PathLock lock(path_lock_key(target));

  auto exists_now = exists(*found_target);
  if (!exists_now) return std::unexpected(std::move(exists_now.error()));
  const bool found = *exists_now;
  if (found && !req.overwrite) return std::unexpected(FilesystemError{"path already exists", 409});
  if (req.create_parents) {
    if (auto made = target.root.make_dirs(target.parent_names()); !made)
      return std::unexpected(
          shortage_or(resolved.mount, made.error(), FilesystemError::internal("failed to create parent directories")));
  } else if (auto parent = target.root.open(target.parent_names(), O_PATH); !parent) {
    return std::unexpected(shortage_or(resolved.mount, parent.error(), FilesystemError{"parent path not found", 404}));
  }
  if (auto parent = verify_create_parent(resolved); !parent) return std::unexpected(std::move(parent.error()));
  auto bytes = decode_content(req.content, req.encoding.value_or(FileEncoding::utf8));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto file = target.locate(true);
  if (!file) return std::unexpected(shortage_or(resolved.mount, file.error(), write_failed));
  if (auto written = replace_file_content(file->dir.get(), file->name, *bytes); !written)
    return std::unexpected(shortage_or(resolved.mount, written.error(), write_failed));
  return WriteResponse{resolved.mount, relative_string(resolved.relative), bytes->size(), !found};
}

FsResult<AppendResponse> append_operation(const config::Config& config, std::string_view mount,
                                          const AppendRequest& req) {
  const FilesystemError append_failed = FilesystemError::internal("failed to append file");
  auto found_target = writable_target(config, mount, req.path, append_failed);
  if (!found_target) return std::unexpected(std::move(found_target.error()));
  const auto& [resolved, target] = *found_target;
  PathLock lock(path_lock_key(target));

  if (!req.create) {
    auto exists_now = exists(*found_target);
    if (!exists_now) return std::unexpected(std::move(exists_now.error()));
    if (!*exists_now) return std::unexpected(FilesystemError{"path not found", 404});
  }
  if (auto parent = verify_create_parent(resolved); !parent) return std::unexpected(std::move(parent.error()));
  auto bytes = decode_content(req.content, req.encoding.value_or(FileEncoding::utf8));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto file = target.locate(true);
  if (!file) return std::unexpected(shortage_or(resolved.mount, file.error(), append_failed));
  if (auto appended = append_file_content(file->dir.get(), file->name, *bytes, req.create); !appended)
    return std::unexpected(shortage_or(resolved.mount, appended.error(), append_failed));
  return AppendResponse{resolved.mount, relative_string(resolved.relative), bytes->size()};
}

FsResult<MkdirResponse> mkdir_operation(const config::Config& config, std::string_view mount,
                                        const MkdirRequest& req) {
  const FilesystemError failed = FilesystemError::internal("failed to create directory");
  auto found_target = writable_target(config, mount, req.path, failed);
  if (!found_target) return std::unexpected(std::move(found_target.error()));
  const auto& [resolved, target] = *found_target;

  auto exists_now = exists(*found_target);
  if (!exists_now) return std::unexpected(std::move(exists_now.error()));
  const bool found = *exists_now;
  if (req.create_parents) {
    if (auto made = target.root.make_dirs(target.parent_names()); !made)
      return std::unexpected(shortage_or(resolved.mount, made.error(), failed));
  }
  if (auto parent = verify_create_parent(resolved); !parent) return std::unexpected(std::move(parent.error()));
  // A link at the target is not made through: mkdirat finds it there.
  auto at = target.locate(false);
  if (!at) return std::unexpected(shortage_or(resolved.mount, at.error(), failed));
  if (::mkdirat(at->dir.get(), at->name.c_str(), 0777) != 0) {
    const bool already_a_directory = errno == EEXIST && target.is_directory_following();
    if (!req.create_parents || !already_a_directory) return std::unexpected(failed);
  }
  return MkdirResponse{resolved.mount, relative_string(resolved.relative), !found};
}

}  // namespace relay::plugins::filesystem
