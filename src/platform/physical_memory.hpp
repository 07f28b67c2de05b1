#pragma once
// How much memory the machine has.

#include <cstdint>
#include <optional>

namespace relay::platform {

// The machine's physical memory in bytes, or none when the system does not say.
std::optional<std::uint64_t> physical_memory_bytes();

}  // namespace relay::platform
