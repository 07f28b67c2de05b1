#pragma once
// This process at its descriptor limit, as a process full of open files is:
// the soft limit lowered to a little above the descriptors open now, and every
// number below it taken by an open file but `spare` of them. The files close
// and the limit is restored when the object goes.
//
// Under UBSan the first check of a virtual call's dynamic type probes memory
// through a pipe, which cannot be made at the limit, and reports the call as
// invalid. Answers are formatted through fmt's buffer, so that type is checked
// once here, while there is room; later checks of it find it known.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace relay::testing {

class DescriptorsTaken {
 public:
  explicit DescriptorsTaken(std::size_t spare = 0) {
    (void)fmt::format("{} {}", spare, "spare");
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    // Room above the highest descriptor open now, so the files fill every
    // gap below it and a few more, whatever the limit was.
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(saved_.rlim_cur, static_cast<rlim_t>(highest_open() + 1 + kRoom));
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    lowered_ = true;
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) return;
    fds_.push_back(null);
    for (rlim_t i = 0; i < lowered.rlim_cur && !at_limit_; ++i) {
      const int fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0);
      if (fd >= 0) fds_.push_back(fd);
      else at_limit_ = errno == EMFILE;
      if (fd < 0 && !at_limit_) break;
    }
    release(spare);
  }
  ~DescriptorsTaken() {
    for (int fd : fds_) ::close(fd);
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

  // True once the limit was reached (with `spare` given back since).
  bool at_limit() const { return at_limit_; }
  // Closes `n` more of the files, so that `n` more descriptors are free.
  void release(std::size_t n) {
    for (; n > 0 && !fds_.empty(); --n) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }

 private:
  static constexpr int kRoom = 64;

  static int highest_open() {
    int highest = 2;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (const dirent* entry = ::readdir(dir)) highest = std::max(highest, std::atoi(entry->d_name));
      ::closedir(dir);
    }
    return highest;
  }

  rlimit saved_{};
  bool lowered_ = false;
  bool at_limit_ = false;
  std::vector<int> fds_;
};

}  // namespace relay::testing
