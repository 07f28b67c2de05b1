// Pipe buffers on Windows: the relay makes its pipes with the default
// buffer, which a pipe keeps. Compiled only in principle.
#ifdef _WIN32

#include "platform/pipe_buffer.hpp"

namespace relay::platform {

std::size_t shrink_pipe_buffer(PipeEnd, std::size_t) { return 4096; }

}  // namespace relay::platform

#endif
