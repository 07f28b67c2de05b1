// Physical memory on Windows. Compiled only in principle.
#ifdef _WIN32

#include "platform/physical_memory.hpp"

#include <windows.h>

namespace relay::platform {

std::optional<std::uint64_t> physical_memory_bytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status) || status.ullTotalPhys == 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.ullTotalPhys);
}

}  // namespace relay::platform

#endif
