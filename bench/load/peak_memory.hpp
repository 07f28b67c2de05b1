#pragma once
// The process's peak resident memory so far, in KiB (-1 when unknown).

#include <fstream>
#include <string>

namespace relay::bench {

inline long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace relay::bench
