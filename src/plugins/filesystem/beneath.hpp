#pragma once
// Resolution of paths beneath an open directory, so that a path inside a
// mount can never be led out of it by a link or by a folder swapped for a
// link while an operation runs.
//
// Every lookup starts at the descriptor of the mount's root and walks down
// from there; nothing is reopened by name. On Linux the kernel does the walk
// (openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS); where it cannot
// (no openat2, an absolute link, a link whose ".." climbs above the root) the
// walk is made here one component at a time with O_NOFOLLOW, resolving each
// link by hand. A link that leads out of the root fails with EXDEV; a link
// that leaves and comes back (an absolute link to a place inside, or
// "../root/x") is followed from the root's descriptor again.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace relay::plugins::filesystem {

// One owned descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The names of a '/'-separated relative path, empty and "." names dropped.
std::vector<std::string> split_names(std::string_view relative);

// The entry a lookup ends at: the directory that holds it and its name there
// ("." when the lookup ends at a directory itself, such as the root).
struct Location {
  UniqueFd dir;
  std::string name;
};

// An open directory (a mount's root) and its canonical path; lookups below it
// never leave it. Copies share the descriptor.
class Beneath {
 public:
  // Opens the directory `dir` (links followed). Its canonical path is the
  // system's final path of `dir`, checked to name the directory opened.
  static Result<Beneath> open_root(const std::filesystem::path& dir);
  Beneath(std::shared_ptr<const UniqueFd> fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  int fd() const { return fd_->get(); }
  const std::filesystem::path& path() const { return path_; }
  const std::shared_ptr<const UniqueFd>& shared_fd() const { return fd_; }

  // Opens the entry `names` with `flags` (O_CLOEXEC is added), every link on
  // the way resolved inside, the last one too unless `follow_last` is false
  // (then a link at the end is opened itself with O_PATH, or refused with
  // ELOOP). No name is ever "..".
  Result<UniqueFd> open(std::span<const std::string> names, int flags, bool follow_last = true) const;

  // The directory holding the entry `names` and the entry's name in it; the
  // entry itself may be missing. With `follow_last` a link at the end is
  // resolved too, so the name is that of the link's final destination.
  Result<Location> locate(std::span<const std::string> names, bool follow_last) const;

  // The directory `names`, every missing directory on the way made (0777
  // less the umask); links on the way resolved inside, never made through.
  Result<UniqueFd> make_dirs(std::span<const std::string> names) const;

 private:
  std::shared_ptr<const UniqueFd> fd_;
  std::filesystem::path path_;
};

#ifdef RELAY_TESTING
// Whether lookups may use openat2; off, every lookup walks one component at a
// time. Starts off when QUORVANE_RELAY_TEST_NO_OPENAT2 is set to a non-empty value.
void set_openat2_allowed(bool allowed);
#endif

}  // namespace relay::plugins::filesystem
