#pragma once
// An exclusive lock between processes (and between threads of one process),
// held on a lock file for as long as the object lives.

#include <chrono>
#include <filesystem>

#include "error.hpp"

namespace relay::platform {

class FileLock {
 public:
  // Opens `path` (created 0600 when missing; never removed) and waits at most
  // `limit` for the exclusive lock. After `limit` the system's "would block"
  // error; any failure to open the file, the system's error.
  static Result<FileLock> acquire(const std::filesystem::path& path, std::chrono::milliseconds limit);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock (closing the file releases it, also when the process dies).
  ~FileLock();

 private:
#ifdef _WIN32
  using Handle = void*;
  static constexpr Handle kNone = nullptr;
#else
  using Handle = int;
  static constexpr Handle kNone = -1;
#endif
  explicit FileLock(Handle handle) : handle_(handle) {}
  void release();
  Handle handle_ = kNone;
};

}  // namespace relay::platform
