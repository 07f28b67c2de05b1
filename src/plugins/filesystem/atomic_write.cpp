#include "plugins/filesystem/atomic_write.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/files.hpp"
#include "util/random.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace relay::plugins::filesystem {

namespace {

// Long names are cut so that the temporary name stays within the usual 255-byte limit.
constexpr std::size_t kNamePrefixBytes = 100;
constexpr std::size_t kRandomLength = 12;
constexpr int kTempAttempts = 16;

#ifdef RELAY_TESTING
thread_local WriteFaults t_faults;
#endif

}  // namespace

std::string temp_name_prefix(std::string_view name) {
  std::string prefix(1, '.');
  prefix.append(name.substr(0, std::min(name.size(), kNamePrefixBytes)));
  prefix.push_back('.');
  return prefix;
}

#ifdef RELAY_TESTING
void set_write_faults(WriteFaults faults) { t_faults = faults; }
#endif

#ifndef _WIN32

namespace {

// The mode a new file gets: 0666 less the process's umask, read without
// changing it where the system tells it.
mode_t new_file_mode() {
  if (int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n > 0) {
      std::string_view status(buf, static_cast<std::size_t>(n));
      if (std::size_t at = status.find("\nUmask:"); at != std::string_view::npos)
        return 0666 & ~static_cast<mode_t>(std::strtoul(buf + at + 7, nullptr, 8));
    }
  }
  static std::mutex m;
  std::lock_guard guard(m);
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

Status write_all(int fd, std::string_view data) {
#ifdef RELAY_TESTING
  // An injected failure: the first bytes reach the file, then the disk "fails".
  if (t_faults.fail_after_bytes && data.size() > *t_faults.fail_after_bytes) {
    RELAY_CHECK(platform::write_all(fd, data.substr(0, *t_faults.fail_after_bytes)));
    return fail(Error::from_errno(EIO));
  }
#endif
  return platform::write_all(fd, data);
}

Status close_checked(int fd, Status s) {
  if (::close(fd) != 0 && s) return fail(Error::last_os_error());
  return s;
}

// Truncates and writes the file itself. A link put there meanwhile is not
// followed; non-blocking, so a FIFO put there fails instead of hanging.
Status write_in_place(int dir, const std::string& name, bool existed, std::string_view data) {
  int flags = O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | (existed ? 0 : O_CREAT);
  int fd = ::openat(dir, name.c_str(), flags, 0666);
  if (fd < 0) return fail(Error::last_os_error());
  struct stat st {};
  Status s = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? write_all(fd, data) : fail(Error::from_errno(EINVAL));
  return close_checked(fd, std::move(s));
}

int open_temp(int dir, const std::string& name) {
#ifdef RELAY_TESTING
  if (t_faults.temp_create_errno) {
    errno = t_faults.temp_create_errno;
    return -1;
  }
#endif
  return ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

enum class Filled { done, owner_not_kept };

// The content, mode and owner of the temporary file, flushed to disk. The
// owner comes last, since giving the file away can end the right to change
// its mode; a replacement that could not keep the old owner and group is not
// made.
Result<Filled> fill_temp(int fd, const std::optional<struct stat>& old, std::string_view data, bool& given_away) {
  RELAY_CHECK(write_all(fd, data));
  if (::fchmod(fd, old ? old->st_mode & 0777 : new_file_mode()) != 0) return fail(Error::last_os_error());
  if (old) {
    struct stat mine {};
    if (::fstat(fd, &mine) != 0) return fail(Error::last_os_error());
    if (mine.st_uid != old->st_uid || mine.st_gid != old->st_gid) {
      if (::fchown(fd, old->st_uid, old->st_gid) != 0) return Filled::owner_not_kept;
      given_away = true;
    }
  }
  if (::fsync(fd) != 0) return fail(Error::last_os_error());
  return Filled::done;
}

// Removes the temporary file, first taken back when it was given away, so
// that a sticky directory lets the relay remove its own file.
void discard_temp(int fd, int dir, const std::string& temp, bool given_away) {
  if (given_away) (void)::fchown(fd, ::geteuid(), ::getegid());
  ::close(fd);
  ::unlinkat(dir, temp.c_str(), 0);
}

bool refused(int err) { return err == EACCES || err == EPERM || err == EROFS; }

void flush_dir(int dir) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the rename has happened; only its durability is at stake
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status replace_file_content(int dir, const std::string& name, std::string_view data) {
  std::optional<struct stat> old;
  if (struct stat st {}; ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A directory, a FIFO, a device or a link is not replaced by a file.
    if (!S_ISREG(st.st_mode)) return fail(Error::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    // A rename needs only the directory's permission; a file the relay may
    // not write stays unwritten, as it would with a write in place.
    if (::faccessat(dir, name.c_str(), W_OK, AT_EACCESS) != 0) return fail(Error::last_os_error());
    old = st;
  } else if (errno != ENOENT) {
    return fail(Error::last_os_error());
  }

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
    temp = temp_name_prefix(name) + util::random_id(kRandomLength) + ".tmp";
    fd = open_temp(dir, temp);
    if (fd >= 0) break;
    int err = errno;
    if (err == EEXIST || err == EINTR) continue;
    if (refused(err)) return write_in_place(dir, name, old.has_value(), data);
    return fail(Error::from_errno(err));
  }
  if (fd < 0) return fail(Error::from_errno(EEXIST));

  bool given_away = false;
  auto filled = fill_temp(fd, old, data, given_away);
  if (!filled || *filled == Filled::owner_not_kept) {
    discard_temp(fd, dir, temp, given_away);
    if (!filled) return fail(std::move(filled.error()));
    return write_in_place(dir, name, true, data);
  }
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    const int err = errno;
    discard_temp(fd, dir, temp, given_away);
    if (refused(err) || err == EBUSY) return write_in_place(dir, name, old.has_value(), data);
    return fail(Error::from_errno(err));
  }
  ::close(fd);
  flush_dir(dir);
  return {};
}

Status append_file_content(int dir, const std::string& name, std::string_view data, bool create) {
  // Non-blocking, so a FIFO fails instead of hanging until a reader comes.
  const int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
  int fd = ::openat(dir, name.c_str(), flags);
  // Made only when missing, so an existing file is never opened with O_CREAT.
  for (int attempt = 0; fd < 0 && errno == ENOENT && create && attempt < 2; ++attempt) {
    fd = ::openat(dir, name.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno == EEXIST) fd = ::openat(dir, name.c_str(), flags);
  }
  if (fd < 0) return fail(Error::last_os_error());
  struct stat st {};
  Status s = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? write_all(fd, data) : fail(Error::from_errno(EINVAL));
  return close_checked(fd, std::move(s));
}

#else

// Windows writes through handles opened below the mount's root; until that
// port exists, nothing is written.
Status replace_file_content(int, const std::string&, std::string_view) { return fail(Error::from_errno(ENOSYS)); }
Status append_file_content(int, const std::string&, std::string_view, bool) {
  return fail(Error::from_errno(ENOSYS));
}

#endif

}  // namespace relay::plugins::filesystem
