#include "platform/descriptor_limit.hpp"

#include <atomic>

#ifndef _WIN32
#include <sys/resource.h>

#include <fstream>
#endif

namespace relay::platform {

#ifndef _WIN32

namespace {

std::atomic<std::uint64_t> before_raise{0};

// The most descriptors the kernel lets one process have (Linux), or none.
std::uint64_t kernel_ceiling() {
  std::uint64_t n = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> n;
  return n;
}

}  // namespace

std::uint64_t descriptor_limit() {
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;
  return files.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(files.rlim_cur);
}

std::uint64_t raisable_descriptor_limit() {
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return descriptor_limit();
  if (files.rlim_max != RLIM_INFINITY) return static_cast<std::uint64_t>(files.rlim_max);
  const std::uint64_t ceiling = kernel_ceiling();
  return ceiling > 0 ? ceiling : descriptor_limit();
}

std::uint64_t raise_descriptor_limit() {
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return descriptor_limit();
  before_raise.store(static_cast<std::uint64_t>(files.rlim_cur));
  struct rlimit raised = files;
  raised.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && files.rlim_max == RLIM_INFINITY) {
    // An unlimited hard limit cannot be the soft one: the kernel's own ceiling can.
    if (std::uint64_t ceiling = kernel_ceiling(); ceiling > files.rlim_cur) {
      raised.rlim_cur = static_cast<rlim_t>(ceiling);
      (void)::setrlimit(RLIMIT_NOFILE, &raised);
    }
  }
  return descriptor_limit();
}

#else

// Windows sets no such limit on sockets; this one still bounds the connections.
std::uint64_t descriptor_limit() { return 16384; }
std::uint64_t raise_descriptor_limit() { return descriptor_limit(); }
std::uint64_t raisable_descriptor_limit() { return descriptor_limit(); }

#endif

std::uint64_t descriptor_limit_before_raise() {
#ifndef _WIN32
  return before_raise.load();
#else
  return 0;
#endif
}

}  // namespace relay::platform
