// Process ids on POSIX: signal 0 asks the kernel whether the id is taken.
#ifndef _WIN32

#include "platform/process_id.hpp"

#include <cerrno>
#include <limits>

#include <signal.h>
#include <unistd.h>

namespace relay::platform {

std::int64_t current_process_id() { return ::getpid(); }

bool process_exists(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // taken, by a process this one may not signal
}

}  // namespace relay::platform

#endif
