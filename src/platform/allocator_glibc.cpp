// The allocator's tuning under glibc (allocator.hpp).
#include <cstdlib>

#if defined(__GLIBC__)

#include <malloc.h>

#include "platform/allocator.hpp"

namespace relay::platform {

void tune_allocator() {
  // Setting the threshold also stops glibc from moving it (and the trim
  // threshold with it); 256 KiB keeps the many small and middling blocks of
  // a request in the arenas.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

}  // namespace relay::platform

#endif
