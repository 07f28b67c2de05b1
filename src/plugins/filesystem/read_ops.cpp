#include "plugins/filesystem/read_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "plugins/filesystem/entry.hpp"
#include "plugins/filesystem/walk/walker.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace relay::plugins::filesystem {

namespace fs = std::filesystem;

namespace {

FilesystemError list_failed() { return FilesystemError::internal("failed to list path"); }
FilesystemError read_failed() { return FilesystemError::internal("failed to read file"); }

// The directory's own entries, each described through the directory's descriptor.
FsResult<void> list_children(const FilesystemMount& mount, const fs::path& path, int dir_fd, bool include_hidden,
                             std::vector<FilesystemEntryMeta>& out) {
  int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = own < 0 ? nullptr : ::fdopendir(own);
  if (dir == nullptr) {
    if (own >= 0) ::close(own);
    return std::unexpected(list_failed());
  }
  FsResult<void> result;
  while (out.size() < kListLimit) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) result = std::unexpected(list_failed());
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!include_hidden && name.starts_with('.')) continue;
    auto meta = entry_meta_at(mount.root, path / name, ::dirfd(dir), name);
    if (!meta) {
      result = std::unexpected(std::move(meta.error()));
      break;
    }
    out.push_back(std::move(*meta));
  }
  ::closedir(dir);
  return result;
}

FsResult<void> list_tree(const FilesystemMount& mount, const MountTarget& target, bool include_hidden,
                         std::vector<FilesystemEntryMeta>& out) {
  std::optional<FilesystemError> failure;
  walk::WalkOptions options;
  options.include_hidden = include_hidden;
  auto walked = walk::walk_beneath(target.root, target.names, options, [&](const walk::WalkEntry& entry) {
    if (entry.depth == 0) return true;
    auto meta = entry_meta_at(mount.root, entry.path, entry.dir, std::string(entry.name));
    if (!meta) {
      failure = std::move(meta.error());
      return false;
    }
    out.push_back(std::move(*meta));
    return out.size() < kListLimit;
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (!walked) return std::unexpected(list_failed());
  return {};
}

// Up to `limit` + 1 bytes from the start of an open file. Refused unless
// regular, so a FIFO or a device in a mount (opened without blocking) can
// neither hang the request nor feed it without end.
FsResult<std::string> read_prefix(int fd, const struct stat& st, std::uint64_t limit) {
  if (!S_ISREG(st.st_mode)) return std::unexpected(read_failed());
  std::string out(static_cast<std::size_t>(limit + 1), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(read_failed());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

FsResult<MountTarget> target_of(const ResolvedMountPath& resolved, FilesystemError unreachable) {
  auto target = mount_target(resolved);
  if (!target) return std::unexpected(std::move(unreachable));
  return std::move(*target);
}

}  // namespace

FsResult<ListResponse> list_operation(const config::Config& config, std::string_view mount_name,
                                      const ListRequest& req) {
  const FilesystemError not_a_directory = FilesystemError::bad_request("list path is not a directory");
  auto mount = mount_from_config(config, mount_name);
  if (!mount) return std::unexpected(std::move(mount.error()));
  auto resolved = resolve_existing(*mount, req.path, true);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto target = target_of(*resolved, not_a_directory);
  if (!target) return std::unexpected(std::move(target.error()));
  auto dir = target->open(O_PATH);
  struct stat st {};
  if (!dir || ::fstat(dir->get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(not_a_directory);

  ListResponse out{mount->name, relative_string(resolved->relative), {}};
  auto listed = req.recursive ? list_tree(*mount, *target, req.include_hidden, out.entries)
                              : list_children(*mount, resolved->absolute, dir->get(), req.include_hidden, out.entries);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const FilesystemEntryMeta& a, const FilesystemEntryMeta& b) { return a.path < b.path; });
  return out;
}

FsResult<StatResponse> stat_operation(const config::Config& config, std::string_view mount_name,
                                      const StatRequest& req) {
  const FilesystemError not_found{"path not found", 404};
  auto mount = mount_from_config(config, mount_name);
  if (!mount) return std::unexpected(std::move(mount.error()));
  auto resolved = resolve_existing(*mount, req.path, true);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto target = target_of(*resolved, not_found);
  if (!target) return std::unexpected(std::move(target.error()));
  FsResult<FilesystemEntryMeta> entry = std::unexpected(not_found);
  if (req.follow_symlinks) {
    if (auto st = target->stat_following()) entry = entry_meta(mount->root, resolved->absolute, *st);
  } else if (auto at = target->locate(false)) {
    entry = entry_meta_at(mount->root, resolved->absolute, at->dir.get(), at->name);
  }
  if (!entry) return std::unexpected(std::move(entry.error()));
  return StatResponse{mount->name, relative_string(resolved->relative), std::move(*entry)};
}

FsResult<ReadResponse> read_operation(const config::Config& config, std::string_view mount_name,
                                      const ReadRequest& req) {
  const FilesystemError not_found{"path not found", 404};
  auto mount = mount_from_config(config, mount_name);
  if (!mount) return std::unexpected(std::move(mount.error()));
  auto resolved = resolve_existing(*mount, req.path, false);
  if (!resolved) return std::unexpected(std::move(resolved.error()));

  const std::uint64_t limit = req.max_bytes ? std::min(*req.max_bytes, kMaxReadLimit) : kDefaultReadLimit;
  auto target = target_of(*resolved, not_found);
  if (!target) return std::unexpected(std::move(target.error()));
  auto file = target->open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::unexpected(not_found);
  // The bytes and the description come from the one file opened.
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(read_failed());
  auto bytes = read_prefix(file->get(), st, limit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const bool truncated = bytes->size() > limit;
  if (truncated) bytes->resize(static_cast<std::size_t>(limit));

  ReadResponse out;
  out.mount = mount->name;
  out.path = relative_string(resolved->relative);
  out.truncated = truncated;
  out.bytes_read = bytes->size();
  if (req.encoding == FileEncoding::base64) {
    out.encoding = FileEncoding::base64;
    out.content = util::base64_encode(*bytes);
  } else {
    if (!util::is_valid_utf8(*bytes)) return std::unexpected(FilesystemError::bad_request("file is not valid UTF-8"));
    out.content = std::move(*bytes);
  }
  auto entry = entry_meta(mount->root, resolved->absolute, st);
  if (!entry) return std::unexpected(std::move(entry.error()));
  out.entry = std::move(*entry);
  return out;
}

}  // namespace relay::plugins::filesystem
