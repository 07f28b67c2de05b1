// The allocator's tuning where it is not glibc's: nothing to do (allocator.hpp).
#include <cstdlib>

#if !defined(__GLIBC__)

#include "platform/allocator.hpp"

namespace relay::platform {

void tune_allocator() {}

}  // namespace relay::platform

#endif
