#include "plugins/filesystem/atomic_write.hpp"

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/files.hpp"
#include "plugins/filesystem/path_guard.hpp"
#include "util/random.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace relay::plugins::filesystem {

namespace fs = std::filesystem;

namespace {

// Long names are cut so that the temporary name stays within the usual 255-byte limit.
constexpr std::size_t kNamePrefixBytes = 100;
constexpr std::size_t kRandomLength = 12;
constexpr int kTempAttempts = 16;

#ifdef RELAY_TESTING
thread_local WriteFaults t_faults;
#endif

fs::path temp_path_beside(const fs::path& final_path) {
  return final_path.parent_path() /
         (temp_name_prefix(final_path.filename().native()) + util::random_id(kRandomLength) + ".tmp");
}

}  // namespace

std::string temp_name_prefix(std::string_view name) {
  return "." + std::string(name.substr(0, std::min(name.size(), kNamePrefixBytes))) + ".";
}

#ifdef RELAY_TESTING
void set_write_faults(WriteFaults faults) { t_faults = faults; }
#endif

#ifndef _WIN32

namespace {

struct FinalTarget {
  fs::path path;                     // links resolved
  std::optional<struct stat> existing;  // the regular file there now
};

Result<FinalTarget> final_target(const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(Error::last_os_error());
    RELAY_TRY(dir, canonicalize(target.parent_path()));
    return FinalTarget{dir / target.filename(), std::nullopt};
  }
  RELAY_TRY(resolved, canonicalize(target));
  if (::stat(resolved.c_str(), &st) != 0) return fail(Error::last_os_error());
  // A directory, a FIFO or a device is not replaced by a file.
  if (!S_ISREG(st.st_mode)) return fail(Error::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  // A rename needs only the folder's permission; a file the relay may not
  // write stays unwritten, as it would with a write in place.
  if (::faccessat(AT_FDCWD, resolved.c_str(), W_OK, AT_EACCESS) != 0) return fail(Error::last_os_error());
  return FinalTarget{std::move(resolved), st};
}

// The mode a new file gets: 0666 less the process's umask, read without
// changing it where the system tells it.
mode_t new_file_mode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  for (int i = 0; i < 64 && std::getline(status, line); ++i) {
    if (!line.starts_with("Umask:")) continue;
    return 0666 & ~static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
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

// Truncates and writes the file itself: for folders where no new file may be made.
Status write_in_place(const fs::path& path, std::string_view data) {
  // Non-blocking, so a FIFO put there meanwhile fails instead of hanging.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return fail(Error::last_os_error());
  struct stat st {};
  Status s = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? write_all(fd, data) : fail(Error::from_errno(EINVAL));
  if (::close(fd) != 0 && s) s = fail(Error::last_os_error());
  return s;
}

// The content, owner and mode of the temporary file, flushed to disk.
Status fill_temp(int fd, const FinalTarget& target, std::string_view data) {
  RELAY_CHECK(write_all(fd, data));
  mode_t mode = new_file_mode();
  if (target.existing) {
    const auto& old = *target.existing;
    struct stat mine {};
    // Keeping the owner needs privileges the relay usually lacks; the mode is kept either way.
    if (::fstat(fd, &mine) == 0 && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid))
      (void)::fchown(fd, old.st_uid, old.st_gid);
    mode = old.st_mode & 0777;
  }
  if (::fchmod(fd, mode) != 0) return fail(Error::last_os_error());
  if (::fsync(fd) != 0) return fail(Error::last_os_error());
  return {};
}

int open_temp(const fs::path& path) {
#ifdef RELAY_TESTING
  if (t_faults.temp_create_errno) {
    errno = t_faults.temp_create_errno;
    return -1;
  }
#endif
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

Status replace_file_content(const fs::path& target, std::string_view data) {
  RELAY_TRY(dest, final_target(target));
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
    temp = temp_path_beside(dest.path);
    fd = open_temp(temp);
    if (fd >= 0) break;
    int err = errno;
    if (err == EEXIST || err == EINTR) continue;
    if (err == EACCES || err == EPERM || err == EROFS) return write_in_place(dest.path, data);
    return fail(Error::from_errno(err));
  }
  if (fd < 0) return fail(Error::from_errno(EEXIST));

  Status filled = fill_temp(fd, dest, data);
  if (::close(fd) != 0 && filled) filled = fail(Error::last_os_error());
  if (filled) filled = platform::replace_file(temp, dest.path);
  if (!filled) ::unlink(temp.c_str());
  return filled;
}

Status append_file_content(const fs::path& target, std::string_view data, bool create) {
  // Non-blocking, so a FIFO fails instead of hanging until a reader comes.
  int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (create ? O_CREAT : 0);
  int fd = ::open(target.c_str(), flags, 0666);
  if (fd < 0) return fail(Error::last_os_error());
  struct stat st {};
  Status s = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? write_all(fd, data) : fail(Error::from_errno(EINVAL));
  if (::close(fd) != 0 && s) s = fail(Error::last_os_error());
  return s;
}

#else

Status append_file_content(const fs::path& target, std::string_view data, bool create) {
  std::error_code ec;
  if (!create && !fs::exists(target, ec)) return fail(Error::from_errno(ENOENT));
  std::ofstream out(target, std::ios::binary | std::ios::app);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.flush();
  if (!out) return fail(Error::from_errno(EIO));
  return {};
}

Status replace_file_content(const fs::path& target, std::string_view data) {
  std::error_code ec;
  fs::path final_path = fs::exists(fs::symlink_status(target, ec)) ? fs::canonical(target, ec) : target;
  if (ec) return fail(Error::from_errno(ec.value()));
  auto st = fs::status(final_path, ec);
  if (fs::exists(st) && !fs::is_regular_file(st)) return fail(Error::from_errno(EINVAL));

  fs::path temp = temp_path_beside(final_path);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(Error::last_os_error());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) {
      out.close();
      fs::remove(temp, ec);
      return fail(Error::from_errno(EIO));
    }
  }
  // The platform's replace call keeps the target's name and swaps the content in one step.
  Status replaced = platform::replace_file(temp, final_path);
  if (!replaced) fs::remove(temp, ec);
  return replaced;
}

#endif

}  // namespace relay::plugins::filesystem
