// Pipe buffers on POSIX: Linux sizes them (F_SETPIPE_SZ); elsewhere they keep
// the customary 64 KiB.
#ifndef _WIN32

#include "platform/pipe_buffer.hpp"

#include <fcntl.h>

namespace relay::platform {

std::size_t shrink_pipe_buffer(PipeEnd end, std::size_t bytes) {
#if defined(F_SETPIPE_SZ) && defined(F_GETPIPE_SZ)
  (void)::fcntl(end, F_SETPIPE_SZ, static_cast<int>(bytes));
  const int now = ::fcntl(end, F_GETPIPE_SZ);
  if (now > 0) return static_cast<std::size_t>(now);
#else
  (void)end;
  (void)bytes;
#endif
  return 65536;
}

}  // namespace relay::platform

#endif
