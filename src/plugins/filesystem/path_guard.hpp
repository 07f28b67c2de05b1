#pragma once
// The mount path guard: every path a remote caller names is resolved here to
// a path that lies inside one configured mount, or refused with a status and
// a fixed message.
//
// Calling order in an operation: `mount_from_config`, then `resolve_existing`
// (the target must exist) or `resolve_create` (it may be missing), then
// `ensure_writable` before any change and `verify_create_parent` right before
// an entry is created. Every path is resolved beneath the descriptor of the
// mount's root, every link on the way followed inside it (see beneath.hpp),
// so a link inside a mount that leads out of it is refused, and so is a folder
// swapped for such a link while the request runs. Operations act through
// `mount_target` on the same descriptor, never on a path reopened by name.
//
// Caller paths follow the strictest syntax the relay runs on: a leading `/`
// or `\`, a drive letter ("C:"), a UNC share and a `..` component split on
// either separator are refused on every platform, so callers get the same
// answers everywhere. Apart from those refusals a backslash on POSIX is an
// ordinary character of a name. A path holding a NUL byte never reaches a
// system call. The guard keeps no state; each answer holds for the moment of
// the call.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "error.hpp"
#include "http/message.hpp"
#include "plugins/filesystem/beneath.hpp"

namespace relay::plugins::filesystem {

// A usable mount; made anew from the configuration for every request.
struct FilesystemMount {
  std::string name;
  std::filesystem::path root;  // canonical: absolute, every link resolved
  bool read_only = false;
  std::shared_ptr<const UniqueFd> root_fd{};  // the root, opened when the mount was made
};

// A caller's path resolved inside a mount.
struct ResolvedMountPath {
  std::string mount;                // the mount's name
  std::filesystem::path root;       // the mount's canonical root
  std::filesystem::path relative;   // the caller's text without trailing '/', otherwise unchanged
  std::filesystem::path absolute;   // root joined with `relative`, '.' dropped; not canonicalised
  bool read_only = false;
  std::shared_ptr<const UniqueFd> root_fd{};  // the mount's root, as the guard resolved beneath it
};

// The error of the guard and of every filesystem operation: a status and the
// message the caller sees (never the operating system's text). A 503 is a
// shortage of descriptors or memory (`shortage_or`), never anything else.
struct FilesystemError {
  std::string message;
  std::uint16_t status = 500;

  static FilesystemError bad_request(std::string message) { return {std::move(message), 400}; }
  static FilesystemError internal(std::string message) { return {std::move(message), 500}; }
  // An operation whose answer found no room in the answer budget (see http::AnswerRoom).
  static FilesystemError no_room() { return {"no room for the answer", 503}; }
  // `status` with the body {"error": message}; a 503 with Retry-After.
  http::Response into_response() const;
  bool operator==(const FilesystemError&) const = default;
};

template <class T>
using FsResult = std::expected<T, FilesystemError>;

// The answer for a step on `mount` that failed with the OS error `os_code`:
// 503 "mount '{}' is unavailable: too many open files" (or "...: out of
// memory") when the system lacked descriptors or memory for it, which says
// nothing of the path; else `otherwise`. Every filesystem answer for a failed
// system call goes through here.
FilesystemError shortage_or(std::string_view mount, int os_code, FilesystemError otherwise);
inline FilesystemError shortage_or(std::string_view mount, const Error& error, FilesystemError otherwise) {
  return shortage_or(mount, error.os_code(), std::move(otherwise));
}

// Makes every configured mount, in order; the first unusable one stops with
// "filesystem mount '{name}' path must be an existing directory" (the
// system's reason below it).
Result<std::vector<FilesystemMount>> mounts_from_config(const std::vector<config::FilesystemMountConfig>& mounts);

// The configured mount named exactly `name`: 404 "unknown mount '{}'", or 500
// "mount '{}' is unavailable" when its directory cannot be made a mount now
// (503 with the shortage named when descriptors or memory ran out).
FsResult<FilesystemMount> mount_from_config(const config::Config& config, std::string_view name);

// The caller's text as a relative path: 400 "absolute paths are not allowed",
// ".. is not allowed", or "path is required" (empty text without `allow_empty`).
// Trailing '/' are removed; nothing else is rewritten. Touches no file.
FsResult<std::filesystem::path> validate_relative_path(std::string_view text, bool allow_empty);

// A path whose target exists inside the mount: the validation errors, 404
// "path not found in mount '{}'" (missing, a broken link, no access), 400
// "path escapes mount '{}'", or the 503 of `shortage_or`.
FsResult<ResolvedMountPath> resolve_existing(const FilesystemMount& mount, std::string_view text, bool allow_empty);

// A path whose target may be missing: an existing target must canonicalise
// inside the mount, and so must its nearest existing ancestor (404 "parent
// path not found in mount '{}'" when there is none).
FsResult<ResolvedMountPath> resolve_create(const FilesystemMount& mount, std::string_view text, bool allow_empty);

// Right before creating an entry: the parent of `absolute` exists (404
// "parent path not found") and lies inside the root (400 "path escapes mount '{}'").
FsResult<void> verify_create_parent(const ResolvedMountPath& path);

// 403 "mount '{}' is read-only" for a read-only mount.
FsResult<void> ensure_writable(const ResolvedMountPath& path);

// The path as text for responses: invalid UTF-8 replaced by U+FFFD, leading '/' removed.
std::string relative_string(const std::filesystem::path& path);

// Where an operation acts: the mount's open root and the names of a resolved
// path's `absolute` below it. Every call an operation makes on the file
// system goes through `root`, so nothing it touches lies outside the mount.
struct MountTarget {
  Beneath root;
  std::vector<std::string> names;  // empty for the root itself

  // The names of the entry's parent (all but the last).
  std::span<const std::string> parent_names() const;
  // The entry opened with `flags`, links resolved inside (the last one only with `follow_last`).
  Result<UniqueFd> open(int flags, bool follow_last = true) const { return root.open(names, flags, follow_last); }
  // The directory holding the entry and its name there.
  Result<Location> locate(bool follow_last) const { return root.locate(names, follow_last); }
  // The entry's status, links followed.
  Result<struct stat> stat_following() const;
  // Whether the entry exists, links followed.
  bool exists_following() const;
  // Whether the entry is a directory, links followed.
  bool is_directory_following() const;
};

// The target of a resolved path; EXDEV when `absolute` does not lie below the root.
Result<MountTarget> mount_target(const ResolvedMountPath& path);

// The guard's answer when opening a resolved path's target failed: 400 "path
// escapes mount '{}'" when it now leads out, the 503 of `shortage_or`, else
// 404 "path not found in mount '{}'".
FilesystemError target_open_failure(const ResolvedMountPath& path, const Error& error);

// The canonical form of an existing path (links resolved), or the OS error;
// by name, so never the way to reach a caller's entry.
Result<std::filesystem::path> canonicalize(const std::filesystem::path& path);

// True when `root`'s components are a leading run of `path`'s (compared byte for byte).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The components of `path` after those of `root`, joined with '/'; none when
// `path` does not lie below `root`.
std::optional<std::string> below_root(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace relay::plugins::filesystem
