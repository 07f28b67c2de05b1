#include "plugins/filesystem/path_guard.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "api/types.hpp"
#include "util/utf8.hpp"

namespace relay::plugins::filesystem {

namespace fs = std::filesystem;

namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
bool has_nul(const fs::path& path) { return has_nul(std::string_view(path.native())); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// lstat: a link counts as existing even when its destination is missing.
bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}


// The root with the relative path's names appended; empty and '.' names dropped.
fs::path join_relative(const fs::path& root, const fs::path& relative) {
  fs::path out = root;
  std::string_view rest = relative.native();
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    if (!name.empty() && name != ".") out /= fs::path(std::string(name));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

FilesystemError not_found_in(const FilesystemMount& mount) {
  return {fmt::format("path not found in mount '{}'", mount.name), 404};
}

FilesystemError escapes(std::string_view mount) {
  return FilesystemError::bad_request(fmt::format("path escapes mount '{}'", mount));
}

FilesystemError parent_not_found_in(const FilesystemMount& mount) {
  return {fmt::format("parent path not found in mount '{}'", mount.name), 404};
}

struct Joined {
  fs::path relative;
  fs::path absolute;
};

FsResult<Joined> validate_and_join(const FilesystemMount& mount, std::string_view text, bool allow_empty) {
  auto relative = validate_relative_path(text, allow_empty);
  if (!relative) return std::unexpected(std::move(relative.error()));
  // Checked before any system call, so "a\0b" can never act on "a".
  if (has_nul(text)) return std::unexpected(not_found_in(mount));
  fs::path absolute = join_relative(mount.root, *relative);
  return Joined{std::move(*relative), std::move(absolute)};
}

ResolvedMountPath resolved(const FilesystemMount& mount, Joined joined) {
  return {mount.name, mount.root, std::move(joined.relative), std::move(joined.absolute), mount.read_only};
}

}  // namespace

http::Response FilesystemError::into_response() const { return api::error_response(status, message); }

Result<fs::path> canonicalize(const fs::path& path) {
  if (has_nul(path)) return fail(Error::from_errno(ENOENT));
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(Error::last_os_error());
  return fs::path(resolved.get());
}

bool exists_following(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory_following(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> below_root(const fs::path& path, const fs::path& root) {
  if (!path_within(path, root)) return std::nullopt;
  std::string relative;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) ++p;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!relative.empty()) relative += '/';
    relative += p->native();
  }
  return relative;
}

bool path_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator of the root
    if (p == path.end() || p->native() != r->native()) return false;
  }
  return true;
}

Result<std::vector<FilesystemMount>> mounts_from_config(const std::vector<config::FilesystemMountConfig>& mounts) {
  std::vector<FilesystemMount> out;
  out.reserve(mounts.size());
  for (const auto& mount : mounts) {
    auto root = canonicalize(mount.path);
    if (!root || !is_directory_following(*root))
      return fail(fmt::format("filesystem mount '{}' path must be an existing directory", mount.name));
    out.push_back({mount.name, std::move(*root), mount.read_only});
  }
  return out;
}

FsResult<FilesystemMount> mount_from_config(const config::Config& config, std::string_view name) {
  for (const auto& mount : config.filesystem.mounts) {
    if (mount.name != name) continue;
    auto made = mounts_from_config({mount});
    if (!made) return std::unexpected(FilesystemError::internal(fmt::format("mount '{}' is unavailable", name)));
    return std::move(made->front());
  }
  return std::unexpected(FilesystemError{fmt::format("unknown mount '{}'", name), 404});
}

FsResult<fs::path> validate_relative_path(std::string_view text, bool allow_empty) {
  const auto absolute = [] { return std::unexpected(FilesystemError::bad_request("absolute paths are not allowed")); };
  // A root ('/' or '\', which also covers UNC shares and device prefixes) or a drive letter.
  if (!text.empty() && is_separator(text.front())) return absolute();
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') return absolute();

  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) {
    if (allow_empty) return fs::path();
    return std::unexpected(FilesystemError::bad_request("path is required"));
  }

  std::string_view rest = text;
  while (true) {
    std::size_t sep = rest.find_first_of("/\\");
    if (rest.substr(0, sep) == "..") return std::unexpected(FilesystemError::bad_request(".. is not allowed"));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return fs::path(std::string(text));
}

FsResult<ResolvedMountPath> resolve_existing(const FilesystemMount& mount, std::string_view text, bool allow_empty) {
  auto joined = validate_and_join(mount, text, allow_empty);
  if (!joined) return std::unexpected(std::move(joined.error()));
  auto canonical = canonicalize(joined->absolute);
  if (!canonical) return std::unexpected(not_found_in(mount));
  if (!path_within(*canonical, mount.root)) return std::unexpected(escapes(mount.name));
  return resolved(mount, std::move(*joined));
}

FsResult<ResolvedMountPath> resolve_create(const FilesystemMount& mount, std::string_view text, bool allow_empty) {
  auto joined = validate_and_join(mount, text, allow_empty);
  if (!joined) return std::unexpected(std::move(joined.error()));

  if (entry_exists(joined->absolute)) {
    auto canonical = canonicalize(joined->absolute);
    if (!canonical) return std::unexpected(not_found_in(mount));
    if (!path_within(*canonical, mount.root)) return std::unexpected(escapes(mount.name));
  }

  // The nearest existing ancestor decides where a new entry would land.
  fs::path ancestor = joined->absolute;
  while (ancestor.has_relative_path()) {
    ancestor = ancestor.parent_path();
    if (!exists_following(ancestor)) continue;
    auto canonical = canonicalize(ancestor);
    if (!canonical) return std::unexpected(parent_not_found_in(mount));
    if (!path_within(*canonical, mount.root)) return std::unexpected(escapes(mount.name));
    return resolved(mount, std::move(*joined));
  }
  return std::unexpected(parent_not_found_in(mount));
}

FsResult<void> verify_create_parent(const ResolvedMountPath& path) {
  const FilesystemError missing{"parent path not found", 404};
  if (!path.absolute.has_relative_path()) return std::unexpected(missing);
  auto canonical = canonicalize(path.absolute.parent_path());
  if (!canonical) return std::unexpected(missing);
  if (!path_within(*canonical, path.root)) return std::unexpected(escapes(path.mount));
  return {};
}

FsResult<void> ensure_writable(const ResolvedMountPath& path) {
  if (path.read_only) return std::unexpected(FilesystemError{fmt::format("mount '{}' is read-only", path.mount), 403});
  return {};
}

std::string relative_string(const fs::path& path) {
  std::string text = util::utf8_lossy(path.native());
  std::size_t start = text.find_first_not_of('/');
  return start == std::string::npos ? std::string() : text.substr(start);
}

}  // namespace relay::plugins::filesystem
