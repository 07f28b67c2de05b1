#pragma once
// The kernel's buffer of a pipe: what a writer may put in it before it waits
// for the reader.

#include <cstddef>

#include "platform/process.hpp"

namespace relay::platform {

// Asks the pipe of `end` to buffer about `bytes` (the system rounds it, to a
// page at least) and says how much it buffers now. A pipe that cannot be
// made so small (it holds more already) keeps its size.
std::size_t shrink_pipe_buffer(PipeEnd end, std::size_t bytes);

}  // namespace relay::platform
