#include "plugins/filesystem/move_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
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
// The most levels climbed to learn whether one directory lies below another.
constexpr int kMaxClimb = 4096;

FilesystemError move_failed() { return FilesystemError::internal("failed to move path"); }
FilesystemError overwrite_failed() { return FilesystemError::internal("failed to overwrite destination"); }
FilesystemError already_exists() { return FilesystemError{"destination already exists", 409}; }

bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Renames without replacing anything: 0, or the errno (EEXIST when `to` is taken).
int rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system that cannot refuse by itself: look first, then rename.
  struct stat st {};
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

// Whether the open directory `dir` is the directory `entry` or lies below
// it, climbing from `dir` to the mount's root. Identities are compared, not
// names, so other letter cases and links cannot hide the relation; what
// cannot be told is taken as "below".
bool at_or_below(int dir, const struct stat& entry, const struct stat& root) {
  UniqueFd at(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  for (int level = 0; at && level < kMaxClimb; ++level) {
    struct stat st {};
    if (::fstat(at.get(), &st) != 0) return true;
    if (same_entry(st, entry)) return true;
    if (same_entry(st, root)) return false;
    UniqueFd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!up || ::fstat(up.get(), &above) != 0) return true;
    if (same_entry(above, st)) return false;  // the top of the file system
    at = std::move(up);
  }
  return true;
}

// Whether moving the source (described by `src`) would put it inside itself,
// or replace `dst`, a directory that holds the source.
bool moves_into_itself(const Location& from, const Location& to, const struct stat& src,
                       const std::optional<struct stat>& dst, const struct stat& root) {
  if (S_ISDIR(src.st_mode) && at_or_below(to.dir.get(), src, root)) return true;
  if (dst && S_ISDIR(dst->st_mode) && at_or_below(from.dir.get(), *dst, root)) return true;
  return false;
}

// Whether the directory `dir` lists both names as they are written.
bool lists_both(int dir, const std::string& a, const std::string& b) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  bool seen_a = false, seen_b = false;
  while (const dirent* e = ::readdir(d)) {
    seen_a = seen_a || a == e->d_name;
    seen_b = seen_b || b == e->d_name;
    if (seen_a && seen_b) break;
  }
  ::closedir(d);
  return seen_a && seen_b;
}

// Whether `from` and `to`, which reach the one file `st`, are two of its hard
// links rather than one name written two ways (extra "." names, a link in
// the folders above, another letter case on a file system that folds it).
bool two_hard_links(const Location& from, const Location& to, const struct stat& st) {
  if (S_ISDIR(st.st_mode) || st.st_nlink < 2) return false;
  struct stat a {}, b {};
  if (::fstat(from.dir.get(), &a) != 0 || ::fstat(to.dir.get(), &b) != 0) return false;
  if (!same_entry(a, b)) return true;
  if (from.name == to.name) return false;
  return lists_both(from.dir.get(), from.name, to.name);
}

// Renames the entry `name` of `dir` to a fresh hidden name in the same directory.
std::optional<std::string> set_aside(int dir, const std::string& name) {
  for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
    std::string aside = std::string(kAsidePrefix) + util::random_id(16);
    int err = rename_noreplace(dir, name, dir, aside);
    if (err == 0) return aside;
    if (err != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void warn_left_aside(const ResolvedMountPath& at, const std::string& aside) {
  fs::path left = at.absolute.parent_path() / aside;
  RELAY_WARN(kTarget, "replaced entry left in place", log::field("mount", at.mount),
             log::field("path", relative_string(left.lexically_relative(at.root))));
}

FsResult<void> refuse_mount_root(const ResolvedMountPath& path) {
  // Only '.' components: the mount root itself, which is never moved.
  if (path.absolute == path.root) return std::unexpected(FilesystemError::bad_request("path is required"));
  return {};
}

}  // namespace

FsResult<void> move_path(const ResolvedMountPath& source, const ResolvedMountPath& destination, bool overwrite) {
  auto source_target = mount_target(source);
  auto destination_target = mount_target(destination);
  if (!source_target || !destination_target) return std::unexpected(move_failed());
  bool exists = false;  // a link at the end followed
  if (auto existing = destination_target->open(O_PATH)) exists = true;
  else if (shortage_of(existing.error())) return std::unexpected(shortage_or(destination.mount, existing.error(), {}));
  if (exists && !overwrite) return std::unexpected(already_exists());
  if (auto parent = verify_create_parent(destination); !parent) return std::unexpected(std::move(parent.error()));

  // Both entries themselves, a link as a link, in the directories the guard reached.
  auto from = source_target->locate(false);
  auto to = destination_target->locate(false);
  if (!from) return std::unexpected(shortage_or(source.mount, from.error(), move_failed()));
  if (!to) return std::unexpected(shortage_or(destination.mount, to.error(), move_failed()));
  struct stat src {}, root {};
  if (::fstatat(from->dir.get(), from->name.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(source_target->root.fd(), &root) != 0)
    return std::unexpected(move_failed());
  std::optional<struct stat> dst;
  if (struct stat st {}; exists && ::fstatat(to->dir.get(), to->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) dst = st;
  if (dst && same_entry(src, *dst)) {
    if (!two_hard_links(*from, *to, src)) return {};  // the entry itself, named another way
    // A rename between two links of one file does nothing: the source name goes.
    if (::unlinkat(from->dir.get(), from->name.c_str(), 0) != 0) return std::unexpected(move_failed());
    return {};
  }
  if (moves_into_itself(*from, *to, src, dst, root)) return std::unexpected(move_failed());

  const int to_dir = to->dir.get();
  std::optional<std::string> aside;
  if (exists) {
    aside = set_aside(to_dir, to->name);
    if (!aside) return std::unexpected(overwrite_failed());
  }
  if (int err = rename_noreplace(from->dir.get(), from->name, to_dir, to->name); err != 0) {
    if (aside && rename_noreplace(to_dir, *aside, to_dir, to->name) != 0) warn_left_aside(destination, *aside);
    return std::unexpected(err == EEXIST ? already_exists() : move_failed());
  }
  // The move itself has happened: a replaced entry that cannot be removed is
  // only left behind (and named in the log), the answer stays a success.
  if (aside && !remove_tree_at(to_dir, *aside)) warn_left_aside(destination, *aside);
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
