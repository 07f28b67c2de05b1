#include "plugins/filesystem/path_guard.hpp"

#include <fcntl.h>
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

// The root with the relative path's names appended; empty and '.' names dropped.
fs::path join_relative(const fs::path& root, const fs::path& relative) {
  fs::path out = root;
  for (auto& name : split_names(relative.native())) out /= fs::path(std::move(name));
  return out;
}

FilesystemError not_found_in(std::string_view mount) {
  return {fmt::format("path not found in mount '{}'", mount), 404};
}

FilesystemError not_found_in(const FilesystemMount& mount) { return not_found_in(mount.name); }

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
  return {mount.name,     mount.root, std::move(joined.relative), std::move(joined.absolute),
          mount.read_only, mount.root_fd};
}

// The open root of a mount: the descriptor it was made with, or the root
// opened now for a value made without one.
Result<Beneath> root_of(const fs::path& root, const std::shared_ptr<const UniqueFd>& fd) {
  if (fd && *fd) return Beneath(fd, root);
  RELAY_TRY(opened, Beneath::open_root(root));
  if (opened.path() != root) return fail(Error::from_errno(ESTALE));
  return opened;
}

bool escaped(const Error& e) { return e.os_code() == EXDEV; }

// A failed walk to an entry: out of the mount, short of descriptors or
// memory, or else not there (missing, a broken link, no access).
FilesystemError walk_failure(std::string_view mount, const Error& e, FilesystemError missing) {
  return escaped(e) ? escapes(mount) : shortage_or(mount, e, std::move(missing));
}

// The mount's root opened now, with the system's reason when it cannot be.
Result<FilesystemMount> make_mount(const config::FilesystemMountConfig& mount) {
  RELAY_TRY(root, Beneath::open_root(mount.path));
  return FilesystemMount{mount.name, root.path(), mount.read_only, root.shared_fd()};
}

}  // namespace

FilesystemError shortage_or(std::string_view mount, int os_code, FilesystemError otherwise) {
  const auto shortage = shortage_of(os_code);
  if (!shortage) return otherwise;
  return {fmt::format("mount '{}' is unavailable: {}", mount, shortage_text(*shortage)), 503};
}

FilesystemError target_open_failure(const ResolvedMountPath& path, const Error& error) {
  return walk_failure(path.mount, error, not_found_in(path.mount));
}

http::Response FilesystemError::into_response() const {
  auto answer = api::error_response(status, message);
  return status == 503 ? api::retry_after_shortage(std::move(answer)) : answer;
}

Result<fs::path> canonicalize(const fs::path& path) {
  if (has_nul(path)) return fail(Error::from_errno(ENOENT));
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(Error::last_os_error());
  return fs::path(resolved.get());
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
    auto made = make_mount(mount);
    if (!made)
      return fail(std::move(made.error())
                      .context(fmt::format("filesystem mount '{}' path must be an existing directory", mount.name)));
    out.push_back(std::move(*made));
  }
  return out;
}

FsResult<FilesystemMount> mount_from_config(const config::Config& config, std::string_view name) {
  for (const auto& mount : config.filesystem.mounts) {
    if (mount.name != name) continue;
    auto made = make_mount(mount);
    if (!made)
      return std::unexpected(
          shortage_or(name, made.error(), FilesystemError::internal(fmt::format("mount '{}' is unavailable", name))));
    return std::move(*made);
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
  auto root = root_of(mount.root, mount.root_fd);
  if (!root) return std::unexpected(shortage_or(mount.name, root.error(), not_found_in(mount)));
  auto opened = root->open(split_names(joined->relative.native()), O_PATH);
  if (!opened) return std::unexpected(walk_failure(mount.name, opened.error(), not_found_in(mount)));
  return resolved(mount, std::move(*joined));
}

FsResult<ResolvedMountPath> resolve_create(const FilesystemMount& mount, std::string_view text, bool allow_empty) {
  auto joined = validate_and_join(mount, text, allow_empty);
  if (!joined) return std::unexpected(std::move(joined.error()));
  const auto names = split_names(joined->relative.native());
  // Only '.' names: the root itself, whose parent lies outside the mount.
  if (names.empty()) return std::unexpected(escapes(mount.name));
  auto root = root_of(mount.root, mount.root_fd);
  if (!root) return std::unexpected(shortage_or(mount.name, root.error(), parent_not_found_in(mount)));

  // An entry at the target (a link there counts, even a broken one) must
  // resolve inside; its parent then lies inside as well.
  if (auto at = root->locate(names, false)) {
    struct stat st {};
    if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      auto target = root->open(names, O_PATH);
      if (!target) return std::unexpected(walk_failure(mount.name, target.error(), not_found_in(mount)));
      return resolved(mount, std::move(*joined));
    }
  } else if (escaped(at.error()) || shortage_of(at.error())) {
    return std::unexpected(walk_failure(mount.name, at.error(), not_found_in(mount)));
  }
  // Otherwise the nearest existing ancestor decides where a new entry would
  // land: the walk to the parent stops at it, and only a link out (or a lack
  // of descriptors to walk with) fails it.
  auto parent = root->open(std::span(names).first(names.size() - 1), O_PATH);
  if (!parent && (escaped(parent.error()) || shortage_of(parent.error())))
    return std::unexpected(walk_failure(mount.name, parent.error(), parent_not_found_in(mount)));
  return resolved(mount, std::move(*joined));
}

FsResult<void> verify_create_parent(const ResolvedMountPath& path) {
  const FilesystemError missing{"parent path not found", 404};
  if (!path.absolute.has_relative_path()) return std::unexpected(missing);
  auto below = below_root(path.absolute, path.root);
  if (!below) return std::unexpected(escapes(path.mount));
  const auto names = split_names(*below);
  if (names.empty()) return std::unexpected(escapes(path.mount));  // the root's parent
  auto root = root_of(path.root, path.root_fd);
  if (!root) return std::unexpected(shortage_or(path.mount, root.error(), missing));
  auto parent = root->open(std::span(names).first(names.size() - 1), O_PATH);
  if (!parent) return std::unexpected(walk_failure(path.mount, parent.error(), missing));
  return {};
}

FsResult<void> ensure_writable(const ResolvedMountPath& path) {
  if (path.read_only) return std::unexpected(FilesystemError{fmt::format("mount '{}' is read-only", path.mount), 403});
  return {};
}

std::span<const std::string> MountTarget::parent_names() const {
  return names.empty() ? std::span<const std::string>() : std::span(names).first(names.size() - 1);
}

Result<struct stat> MountTarget::stat_following() const {
  RELAY_TRY(fd, open(O_PATH));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::last_os_error());
  return st;
}

bool MountTarget::exists_following() const { return open(O_PATH).has_value(); }

bool MountTarget::is_directory_following() const {
  auto st = stat_following();
  return st && S_ISDIR(st->st_mode);
}

Result<MountTarget> mount_target(const ResolvedMountPath& path) {
  auto below = below_root(path.absolute, path.root);
  if (!below) return fail(Error::from_errno(EXDEV));
  RELAY_TRY(root, root_of(path.root, path.root_fd));
  return MountTarget{std::move(root), split_names(*below)};
}

std::string relative_string(const fs::path& path) {
  std::string text = util::utf8_lossy(path.native());
  std::size_t start = text.find_first_not_of('/');
  return start == std::string::npos ? std::string() : text.substr(start);
}

}  // namespace relay::plugins::filesystem
