#pragma once
// A hint that memory will be read soon, so that a walk over many objects
// scattered on the heap waits for one of them at a time, not for each in turn.

namespace relay::util {

inline void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

}  // namespace relay::util
