#include "plugins/filesystem/move_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>

#include "logging.hpp"
#include "plugins/filesystem/remove_tree.hpp"
#include "util/random.hpp"

namespace relay::plugins::filesystem {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorvane_relay::plugins::filesystem";
constexpr std::string_view kAsidePrefix = ".relay-replaced-";
constexpr int kAsideAttempts = 8;

FilesystemError move_failed() { return FilesystemError::internal("failed to move path"); }
FilesystemError overwrite_failed() { return FilesystemError::internal("failed to overwrite destination"); }
FilesystemError already_exists() { return FilesystemError{"destination already exists", 409}; }

bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Renames without replacing anything: 0, or the errno (EEXIST when `to` is taken).
int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system that cannot refuse by itself: look first, then rename.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// True when the directory entry `entry` is `dir` (a canonical path inside
// `root`) or one of its ancestors up to `root`. Identities are compared, not
// names, so other letter cases and links cannot hide the relation.
bool is_dir_or_ancestor(const fs::path& dir, const fs::path& root, const struct stat& entry) {
  fs::path p = dir;
  const auto levels = std::distance(dir.begin(), dir.end());
  for (std::ptrdiff_t i = 0; i <= levels && path_within(p, root); ++i) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && same_entry(st, entry)) return true;
    if (p == root || !p.has_relative_path()) break;
    p = p.parent_path();
  }
  return false;
}

// Whether moving `source` (described by `src`) would put it inside itself,
// or replace `dst`, a directory that holds the source.
bool moves_into_itself(const ResolvedMountPath& source, const ResolvedMountPath& destination,
                       const struct stat& src, const std::optional<struct stat>& dst) {
  if (S_ISDIR(src.st_mode)) {
    auto parent = canonicalize(destination.absolute.parent_path());
    if (!parent || is_dir_or_ancestor(*parent, destination.root, src)) return true;
  }
  if (dst && S_ISDIR(dst->st_mode)) {
    auto parent = canonicalize(source.absolute.parent_path());
    if (!parent || is_dir_or_ancestor(*parent, source.root, *dst)) return true;
  }
  return false;
}

// Renames `path` to a fresh hidden name in its own folder.
std::optional<fs::path> set_aside(const fs::path& path) {
  for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
    fs::path aside = path.parent_path() / (std::string(kAsidePrefix) + util::random_id(16));
    int err = rename_noreplace(path, aside);
    if (err == 0) return aside;
    if (err != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void warn_left_aside(const ResolvedMountPath& at, const fs::path& aside) {
  RELAY_WARN(kTarget, "replaced entry left in place", log::field("mount", at.mount),
             log::field("path", relative_string(aside.lexically_relative(at.root))));
}

FsResult<void> refuse_mount_root(const ResolvedMountPath& path) {
  // Only '.' components: the mount root itself, which is never moved.
  if (path.absolute == path.root) return std::unexpected(FilesystemError::bad_request("path is required"));
  return {};
}

}  // namespace

FsResult<void> move_path(const ResolvedMountPath& source, const ResolvedMountPath& destination, bool overwrite) {
  struct stat followed {};
  const bool exists = ::stat(destination.absolute.c_str(), &followed) == 0;
  if (exists && !overwrite) return std::unexpected(already_exists());
  if (auto parent = verify_create_parent(destination); !parent) return std::unexpected(std::move(parent.error()));

  struct stat src {};
  if (::lstat(source.absolute.c_str(), &src) != 0) return std::unexpected(move_failed());
  std::optional<struct stat> dst;
  if (struct stat st {}; exists && ::lstat(destination.absolute.c_str(), &st) == 0) dst = st;
  if (dst && same_entry(src, *dst)) return {};  // the entry itself, perhaps named another way
  if (moves_into_itself(source, destination, src, dst)) return std::unexpected(move_failed());

  std::optional<fs::path> aside;
  if (exists) {
    aside = set_aside(destination.absolute);
    if (!aside) return std::unexpected(overwrite_failed());
  }
  if (int err = rename_noreplace(source.absolute, destination.absolute); err != 0) {
    if (aside && rename_noreplace(*aside, destination.absolute) != 0) warn_left_aside(destination, *aside);
    return std::unexpected(err == EEXIST ? already_exists() : move_failed());
  }
  // The move itself has happened: a replaced entry that cannot be removed is
  // only left behind (and named in the log), the answer stays a success.
  if (aside && !remove_tree(*aside)) warn_left_aside(destination, *aside);
  return {};
}

FsResult<MoveResponse> move_operation(const config::Config& config, std::string_view mount_name,
                                      const MoveRequest& req) {
  auto mount = mount_from_config(config, mount_name);
  if (!mount) return std::unexpected(std::move(mount.error()));
  auto source = resolve_existing(*mount, req.from_path, false);
  if (!source) return std::unexpected(std::move(source.error()));
  if (auto root = refuse_mount_root(*source); !root) return std::unexpected(std::move(root.error()));
  auto destination = resolve_create(*mount, req.to_path, false);
  if (!destination) return std::unexpected(std::move(destination.error()));
  if (auto writable = ensure_writable(*source); !writable) return std::unexpected(std::move(writable.error()));
  if (auto moved = move_path(*source, *destination, req.overwrite); !moved)
    return std::unexpected(std::move(moved.error()));
  return MoveResponse{mount->name, relative_string(source->relative), relative_string(destination->relative), true};
}

}  // namespace relay::plugins::filesystem
