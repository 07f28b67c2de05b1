#include "platform/file_lock.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace relay::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Short at first, so an uncontended wait ends quickly; longer later, so a long
// wait costs little.
std::chrono::milliseconds next_pause(std::chrono::milliseconds pause) {
  return std::min(pause * 2, std::chrono::milliseconds(50));
}

}  // namespace

#ifdef _WIN32

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(Error::from_errno(static_cast<int>(::GetLastError())));
  FileLock lock(file);
  const auto deadline = Clock::now() + limit;
  for (auto pause = std::chrono::milliseconds(1);; pause = next_pause(pause)) {
    OVERLAPPED at{};
    if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return lock;
    DWORD err = ::GetLastError();
    if (err != ERROR_LOCK_VIOLATION || Clock::now() >= deadline)
      return fail(Error::from_errno(static_cast<int>(err)));
    std::this_thread::sleep_for(pause);
  }
}

void FileLock::release() {
  if (handle_ != kNone) ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = kNone;
}

#else

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::last_os_error());
  FileLock lock(fd);
  // flock locks belong to the open file, so two descriptors of one process
  // exclude each other like two processes do.
  const auto deadline = Clock::now() + limit;
  for (auto pause = std::chrono::milliseconds(1);; pause = next_pause(pause)) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || Clock::now() >= deadline) return fail(Error::from_errno(err));
    std::this_thread::sleep_for(pause);
  }
}

void FileLock::release() {
  if (handle_ != kNone) ::close(handle_);
  handle_ = kNone;
}

#endif

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

}  // namespace relay::platform
