// Process ids on Windows: a process exists while a handle to it can be opened
// and it has not signalled its end. Compiled only in principle.
#ifdef _WIN32

#include "platform/process_id.hpp"

#include <limits>

#include <windows.h>

namespace relay::platform {

std::int64_t current_process_id() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

bool process_exists(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<DWORD>::max()) return false;
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;  // taken, by a process this one may not open
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

}  // namespace relay::platform

#endif
