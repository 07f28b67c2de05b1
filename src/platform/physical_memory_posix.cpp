// Physical memory on POSIX: pages times the page size.
#ifndef _WIN32

#include "platform/physical_memory.hpp"

#include <unistd.h>

namespace relay::platform {

std::optional<std::uint64_t> physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace relay::platform

#endif
