#include "plugins/filesystem/read_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "plugins/filesystem/entry.hpp"
#include "plugins/filesystem/walk/walker.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace relay::plugins::filesystem {

namespace fs = std::filesystem;

namespace {

FilesystemError list_failed() { return FilesystemError::internal("failed to list path"); }
FilesystemError read_failed() { return FilesystemError::internal("failed to read file"); }

FsResult<void> list_children(const FilesystemMount& mount, const fs::path& dir, bool include_hidden,
                             std::vector<FilesystemEntryMeta>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(list_failed());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(list_failed());
    if (!include_hidden && it->path().filename().native().starts_with('.')) continue;
    auto meta = entry_meta(mount.root, it->path(), false);
    if (!meta) return std::unexpected(std::move(meta.error()));
    out.push_back(std::move(*meta));
    if (out.size() >= kListLimit) break;
  }
  if (ec) return std::unexpected(list_failed());
  return {};
}

FsResult<void> list_tree(const FilesystemMount& mount, const fs::path& dir, bool include_hidden,
                         std::vector<FilesystemEntryMeta>& out) {
  std::optional<FilesystemError> failure;
  walk::WalkOptions options;
  options.include_hidden = include_hidden;
  auto walked = walk::walk(dir, options, [&](const walk::WalkEntry& entry) {
    if (entry.depth == 0) return true;
    auto meta = entry_meta(mount.root, entry.path, false);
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

// Up to `limit` + 1 bytes from the start of a regular file. Opened without
// blocking and refused unless regular, so a FIFO or a device in a mount can
// neither hang the request nor feed it without end.
FsResult<std::string> read_prefix(const fs::path& path, std::uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(FilesystemError{"path not found", 404});
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(read_failed());
  }
  std::string out(static_cast<std::size_t>(limit + 1), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(read_failed());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace

FsResult<ListResponse> list_operation(const config::Config& config, std::string_view mount_name,
                                      const ListRequest& req) {
  auto mount = mount_from_config(config, mount_name);
  if (!mount) return std::unexpected(std::move(mount.error()));
  auto resolved = resolve_existing(*mount, req.path, true);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (!is_directory_following(resolved->absolute))
    return std::unexpected(FilesystemError::bad_request("list path is not a directory"));

  ListResponse out{mount->name, relative_string(resolved->relative), {}};
  auto listed = req.recursive ? list_tree(*mount, resolved->absolute, req.include_hidden, out.entries)
                              : list_children(*mount, resolved->absolute, req.include_hidden, out.entries);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const FilesystemEntryMeta& a, const FilesystemEntryMeta& b) { return a.path < b.path; });
  return out;
}

FsResult<StatResponse> stat_operation(const config::Config& config, std::string_view mount_name,
                                      const StatRequest& req) {
  auto mount = mount_from_config(config, mount_name);
  if (!mount) return std::unexpected(std::move(mount.error()));
  auto resolved = resolve_existing(*mount, req.path, true);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto entry = entry_meta(mount->root, resolved->absolute, req.follow_symlinks);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return StatResponse{mount->name, relative_string(resolved->relative), std::move(*entry)};
}

FsResult<ReadResponse> read_operation(const config::Config& config, std::string_view mount_name,
                                      const ReadRequest& req) {
  auto mount = mount_from_config(config, mount_name);
  if (!mount) return std::unexpected(std::move(mount.error()));
  auto resolved = resolve_existing(*mount, req.path, false);
  if (!resolved) return std::unexpected(std::move(resolved.error()));

  const std::uint64_t limit = req.max_bytes ? std::min(*req.max_bytes, kMaxReadLimit) : kDefaultReadLimit;
  auto bytes = read_prefix(resolved->absolute, limit);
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
  auto entry = entry_meta(mount->root, resolved->absolute, true);
  if (!entry) return std::unexpected(std::move(entry.error()));
  out.entry = std::move(*entry);
  return out;
}

}  // namespace relay::plugins::filesystem
