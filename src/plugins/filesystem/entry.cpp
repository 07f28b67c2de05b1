#include "plugins/filesystem/entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <limits>

#include "logging.hpp"
#include "util/base64.hpp"
#include "util/time.hpp"

namespace relay::plugins::filesystem {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorvane_relay::plugins::filesystem";
constexpr std::size_t kLogValueBytes = 160;

FilesystemError not_found() { return {"path not found", 404}; }

std::optional<std::string> modified_text(const struct stat& st) {
  using namespace std::chrono;
  // Outside the range of a nanosecond time point (about 1678 to 2262) the time is not shown.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  std::int64_t secs = st.st_mtim.tv_sec;
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return std::nullopt;
  util::UtcTime t{seconds(secs) + nanoseconds(st.st_mtim.tv_nsec)};
  return util::format_rfc3339(t, util::TimeStyle::z_auto);
}

}  // namespace

FsResult<FilesystemEntryMeta> entry_meta(const fs::path& root, const fs::path& path, bool follow_symlinks) {
  if (path.native().find('\0') != std::string::npos) return std::unexpected(not_found());
  struct stat st {};
  int rc = follow_symlinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(not_found());
  return entry_meta(root, path, st);
}

FsResult<FilesystemEntryMeta> entry_meta_at(const fs::path& root, const fs::path& path, int dir,
                                            const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(not_found());
  return entry_meta(root, path, st);
}

FsResult<FilesystemEntryMeta> entry_meta(const fs::path& root, const fs::path& path, const struct stat& st) {
  auto relative = below_root(path, root);
  if (!relative) return std::unexpected(FilesystemError::bad_request("path escapes mount"));

  FilesystemEntryMeta meta;
  meta.path = relative_string(fs::path(*relative));
  std::size_t slash = meta.path.rfind('/');
  meta.name = slash == std::string::npos ? meta.path : meta.path.substr(slash + 1);
  if (S_ISLNK(st.st_mode)) meta.kind = FilesystemEntryKind::symlink;
  else if (S_ISDIR(st.st_mode)) meta.kind = FilesystemEntryKind::directory;
  else meta.kind = FilesystemEntryKind::file;
  if (meta.kind == FilesystemEntryKind::file) meta.size_bytes = static_cast<std::uint64_t>(st.st_size);
  // No write bit for anyone: the POSIX reading of a read-only flag.
  meta.readonly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  meta.modified_at = modified_text(st);
  return meta;
}

FsResult<std::string> decode_content(std::string_view content, FileEncoding encoding) {
  if (encoding == FileEncoding::utf8) return std::string(content);
  auto bytes = util::base64_decode(content);
  if (!bytes) return std::unexpected(FilesystemError::bad_request("invalid base64 content"));
  return std::string(bytes->begin(), bytes->end());
}

std::string log_value(std::string_view value) {
  if (value.size() <= kLogValueBytes) return std::string(value);
  std::size_t n = kLogValueBytes;
  while (n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) --n;
  return std::string(value.substr(0, n)) + "\u2026";
}

void log_fs_operation(std::string_view operation, std::string_view mount, std::string_view path) {
  RELAY_INFO(kTarget, "filesystem operation requested", log::field("operation", operation),
             log::field("mount", log_value(mount)), log::field("path", log_value(path)));
}

void log_fs_operation(std::string_view operation) {
  RELAY_INFO(kTarget, "filesystem operation requested", log::field("operation", operation));
}

}  // namespace relay::plugins::filesystem
