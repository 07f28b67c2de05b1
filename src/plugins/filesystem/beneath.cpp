#include "plugins/filesystem/beneath.hpp"

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>

#include "plugins/filesystem/path_guard.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#endif

namespace relay::plugins::filesystem {

namespace fs = std::filesystem;

std::vector<std::string> split_names(std::string_view relative) {
  std::vector<std::string> out;
  while (!relative.empty()) {
    std::size_t slash = relative.find('/');
    std::string_view name = relative.substr(0, slash);
    if (!name.empty() && name != ".") out.emplace_back(name);
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return out;
}

#ifndef _WIN32

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// As the kernel counts them.
constexpr int kMaxLinks = 40;
// Directories held open on the way down; deeper ones are reached again from
// the deepest held one when a ".." climbs back to them.
constexpr std::size_t kHeldLevels = 32;
// Retries of one name that changes type (made by another program, swapped
// for a link) while it is looked at.
constexpr int kNameRetries = 8;
// Names appended while looking for where a link that left the root comes back.
constexpr std::size_t kMaxReentryNames = 4096;

std::unexpected<Error> os_error(int err) { return fail(Error::from_errno(err)); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

UniqueFd dup_fd(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// Whether openat2 may be tried: -1 not yet known, 0 no, 1 yes.
std::atomic<int> g_openat2{-1};

bool openat2_allowed() {
  int known = g_openat2.load(std::memory_order_relaxed);
  if (known >= 0) return known == 1;
  bool allowed = true;
#ifdef RELAY_TESTING
  if (const char* off = std::getenv("QUORVANE_RELAY_TEST_NO_OPENAT2"); off && *off) allowed = false;
#endif
  int expected = -1;
  g_openat2.compare_exchange_strong(expected, allowed ? 1 : 0);
  return g_openat2.load() == 1;
}

std::string join_names(std::span<const std::string> names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += '/';
    out += name;
  }
  return out.empty() ? std::string(".") : out;
}

// The kernel's walk beneath `root_fd`. None when it cannot decide here (no
// openat2, an absolute link, a ".." above the root, a race it refused): the
// walk by hand decides then.
std::optional<Result<UniqueFd>> kernel_open(int root_fd, std::span<const std::string> names, int flags,
                                            bool follow_last) {
  if (!openat2_allowed()) return std::nullopt;
  const std::string path = join_names(names);
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | (follow_last ? 0 : O_NOFOLLOW));
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
  if (fd >= 0) return Result<UniqueFd>(UniqueFd(static_cast<int>(fd)));
  const int err = errno;
  if (err == ENOSYS) g_openat2.store(0);
  switch (err) {
    case ENOSYS: case EXDEV: case ELOOP: case EAGAIN: case EPERM: case EINVAL: case E2BIG: case EINTR:
      return std::nullopt;
    default:
      return Result<UniqueFd>(os_error(err));
  }
}

Result<std::string> read_link(int link_fd) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlinkat(link_fd, "", buf, sizeof buf);
  if (n < 0) return os_error(errno);
  if (static_cast<std::size_t>(n) >= sizeof buf) return os_error(ENAMETOOLONG);
  if (n == 0) return os_error(ENOENT);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<fs::path> real_path(const fs::path& path) {
  if (has_nul(path.native())) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

enum class Mode {
  open,             // open the entry
  locate_follow,    // where the entry is, a link at the end resolved
  locate_nofollow,  // where the entry is, a link at the end left as it is
  make_dirs,        // every name a directory, missing ones made
};

struct Piece {
  std::string name;
  bool from_link = false;  // named by a link's text rather than by the caller
  int tries = 0;           // times this name was looked at again after it changed
};

struct Walked {
  Location at;    // where the walk ended
  UniqueFd open;  // Mode::open and Mode::make_dirs: the entry opened
};

// The walk one component at a time: each name opened with O_NOFOLLOW relative
// to the directory above it, each link read and resolved here.
class HandWalk {
 public:
  HandWalk(const Beneath& root, Mode mode, int flags, bool follow_last)
      : root_(root), mode_(mode), flags_(flags), follow_last_(follow_last) {}

  Result<Walked> run(std::span<const std::string> names) {
    for (const auto& name : names) pending_.push_back({name, false, 0});
    while (!pending_.empty()) {
      Piece piece = std::move(pending_.front());
      pending_.pop_front();
      if (piece.name.empty() || piece.name == ".") continue;
      if (piece.name == "..") {
        RELAY_CHECK(up());
        continue;
      }
      const bool last = pending_.empty();
      if (last && mode_ == Mode::locate_nofollow) return located(std::move(piece.name));
      if (last && mode_ == Mode::open && !follow_last_) return open_last(piece.name);

      UniqueFd fd(::openat(current(), piece.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) {
        const int err = errno;
        if (err == ENOENT && last && mode_ == Mode::locate_follow) return located(std::move(piece.name));
        if (err == ENOENT && mode_ == Mode::make_dirs && !piece.from_link && ++piece.tries <= kNameRetries) {
          if (::mkdirat(current(), piece.name.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
          pending_.push_front(std::move(piece));
          continue;
        }
        return os_error(err);
      }
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return os_error(errno);
      if (S_ISLNK(st.st_mode)) {
        RELAY_CHECK(follow(fd.get()));
        continue;
      }
      if (last && mode_ == Mode::locate_follow) return located(std::move(piece.name));
      if (last && mode_ == Mode::open) {
        UniqueFd opened(::openat(current(), piece.name.c_str(), flags_ | O_NOFOLLOW | O_CLOEXEC));
        if (!opened && errno == ELOOP && ++piece.tries <= kNameRetries) {  // turned into a link meanwhile
          pending_.push_front(std::move(piece));
          continue;
        }
        if (!opened) return os_error(errno);
        return Walked{{}, std::move(opened)};
      }
      if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
      push(std::move(fd), std::move(piece.name));
    }
    // The walk ends at a directory itself: the root, or a place a ".." led to.
    if (mode_ == Mode::locate_follow || mode_ == Mode::locate_nofollow) return located(".");
    UniqueFd opened(::openat(current(), ".", (mode_ == Mode::open ? flags_ : O_PATH | O_DIRECTORY) | O_CLOEXEC));
    if (!opened) return os_error(errno);
    return Walked{{}, std::move(opened)};
  }

 private:
  int current() const {
    const std::size_t depth = names_.size();
    if (depth == 0) return root_.fd();
    if (depth <= kHeldLevels) return held_[depth - 1].get();
    return deep_.get();
  }

  void push(UniqueFd fd, std::string name) {
    names_.push_back(std::move(name));
    if (names_.size() <= kHeldLevels) held_.push_back(std::move(fd));
    else deep_ = std::move(fd);
  }

  Result<Walked> located(std::string name) const {
    UniqueFd dir = dup_fd(current());
    if (!dir) return os_error(errno);
    return Walked{{std::move(dir), std::move(name)}, {}};
  }

  Result<Walked> open_last(const std::string& name) const {
    UniqueFd opened(::openat(current(), name.c_str(), flags_ | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) return os_error(errno);
    return Walked{{}, std::move(opened)};
  }

  // One level up; above the root the walk looks for where it comes back.
  Status up() {
    const std::size_t depth = names_.size();
    if (depth == 0) return reenter(root_.path().parent_path());
    names_.pop_back();
    if (depth <= kHeldLevels) {
      held_.pop_back();
      return {};
    }
    deep_.reset();
    if (depth - 1 <= kHeldLevels) return {};
    // Down again from the deepest held directory, through names that were
    // directories a moment ago; one that is not any more ends the walk.
    UniqueFd at = dup_fd(held_.back().get());
    for (std::size_t i = kHeldLevels; i < names_.size() && at; ++i)
      at = UniqueFd(::openat(at.get(), names_[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!at) return os_error(ENOENT);
    deep_ = std::move(at);
    return {};
  }

  Status follow(int link_fd) {
    if (++links_ > kMaxLinks) return os_error(ELOOP);
    RELAY_TRY(target, read_link(link_fd));
    std::vector<Piece> pieces;
    for (auto& name : split_names(target)) pieces.push_back({std::move(name), true, 0});
    // split_names drops "." but keeps "..", which `up` handles.
    pending_.insert(pending_.begin(), pieces.begin(), pieces.end());
    if (target.front() == '/') return reenter(fs::path("/"));
    return {};
  }

  // The walk stands at `at`, an absolute path outside the root, with
  // `pending_` left to resolve from there. It comes back when a leading part
  // of that path is, links resolved, the root or a place inside it; the rest
  // is then resolved from the root's descriptor. Otherwise the path leads
  // out: EXDEV.
  Status reenter(fs::path at) {
    names_.clear();
    held_.clear();
    deep_.reset();
    const fs::path& root = root_.path();
    if (!root.has_relative_path()) return {};  // the root is "/": nothing lies outside it
    for (std::size_t appended = 0;; ++appended) {
      auto real = real_path(at);
      if (!real) return os_error(EXDEV);
      if (auto below = below_root(*real, root)) {
        auto names = split_names(*below);
        for (auto it = names.rbegin(); it != names.rend(); ++it) pending_.push_front({std::move(*it), true, 0});
        return {};
      }
      if (pending_.empty() || appended >= kMaxReentryNames) return os_error(EXDEV);
      at /= pending_.front().name;
      pending_.pop_front();
    }
  }

  const Beneath& root_;
  const Mode mode_;
  const int flags_;
  const bool follow_last_;
  std::deque<Piece> pending_;
  std::vector<std::string> names_;  // the current directory's names below the root
  std::vector<UniqueFd> held_;      // the directories of the first names
  UniqueFd deep_;                   // the current directory when deeper than those
  int links_ = 0;
};

}  // namespace

#ifdef RELAY_TESTING
void set_openat2_allowed(bool allowed) { g_openat2.store(allowed ? 1 : 0); }
#endif

Result<Beneath> Beneath::open_root(const fs::path& dir) {
  if (has_nul(dir.native())) return os_error(ENOENT);
  UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_error(errno);
  auto real = real_path(dir);
  if (!real) return os_error(errno);
  struct stat opened {}, named {};
  if (::fstat(fd.get(), &opened) != 0 || ::stat(real->c_str(), &named) != 0) return os_error(errno);
  // The directory was replaced between the open and the lookup of its name.
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return os_error(ESTALE);
  return Beneath(std::make_shared<const UniqueFd>(std::move(fd)), std::move(*real));
}

Result<UniqueFd> Beneath::open(std::span<const std::string> names, int flags, bool follow_last) const {
  if (auto fast = kernel_open(fd(), names, flags, follow_last)) return std::move(*fast);
  RELAY_TRY(walked, HandWalk(*this, Mode::open, flags, follow_last).run(names));
  return std::move(walked.open);
}

Result<Location> Beneath::locate(std::span<const std::string> names, bool follow_last) const {
  if (names.empty()) {
    UniqueFd dir = dup_fd(fd());
    if (!dir) return os_error(errno);
    return Location{std::move(dir), "."};
  }
  const std::string& last = names.back();
  if (auto parent = kernel_open(fd(), names.first(names.size() - 1), O_PATH | O_DIRECTORY, true)) {
    if (!*parent) return std::unexpected(std::move(parent->error()));
    struct stat st {};
    const bool is_link = follow_last && ::fstatat((*parent)->get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISLNK(st.st_mode);
    if (!is_link) return Location{std::move(**parent), last};
  }
  const Mode mode = follow_last ? Mode::locate_follow : Mode::locate_nofollow;
  RELAY_TRY(walked, HandWalk(*this, mode, 0, follow_last).run(names));
  return std::move(walked.at);
}

Result<UniqueFd> Beneath::make_dirs(std::span<const std::string> names) const {
  if (auto fast = kernel_open(fd(), names, O_PATH | O_DIRECTORY, true)) {
    if (*fast || fast->error().os_code() != ENOENT) return std::move(*fast);
  }
  RELAY_TRY(walked, HandWalk(*this, Mode::make_dirs, 0, true).run(names));
  return std::move(walked.open);
}

#else  // _WIN32

// Windows resolves through handles opened without following reparse points;
// until that port exists, lookups below a root are refused.

void UniqueFd::reset(int fd) { fd_ = fd; }

Result<Beneath> Beneath::open_root(const fs::path& dir) {
  std::error_code ec;
  fs::path real = fs::canonical(dir, ec);
  if (ec || !fs::is_directory(real, ec)) return fail(Error::from_errno(ENOENT));
  return Beneath(std::make_shared<const UniqueFd>(), std::move(real));
}

Result<UniqueFd> Beneath::open(std::span<const std::string>, int, bool) const { return fail(Error::from_errno(ENOSYS)); }
Result<Location> Beneath::locate(std::span<const std::string>, bool) const { return fail(Error::from_errno(ENOSYS)); }
Result<UniqueFd> Beneath::make_dirs(std::span<const std::string>) const { return fail(Error::from_errno(ENOSYS)); }

#endif

}  // namespace relay::plugins::filesystem
