#pragma once
// The size of each of the budgets the relay keeps for what peers make it hold
// (request bodies, answers, connections): a sixteenth of the machine's memory, at
// least 64 MiB (room for a few of the largest bodies a route takes, 16 MiB
// clips) and at most 256 MiB, so that the worst case of a flood stays well
// under half a gigabyte on any machine; 64 MiB when the memory is not known.

#include <algorithm>
#include <cstdint>
#include <optional>

namespace relay::util {

constexpr std::uint64_t memory_share(std::optional<std::uint64_t> physical_memory) {
  constexpr std::uint64_t kFloor = 64ull << 20, kCeiling = 256ull << 20;
  if (!physical_memory) return kFloor;
  return std::clamp(*physical_memory / 16, kFloor, kCeiling);
}

}  // namespace relay::util
