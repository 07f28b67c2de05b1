#pragma once
// The number of descriptors the process may hold open at once.

#include <cstdint>

namespace relay::platform {

// Raises the process's soft limit on open descriptors to its hard limit (the
// soft limit many systems start programs with is far below what a server
// needs) and answers the soft limit in force afterwards. Where the limit
// cannot be raised it stays as it was.
std::uint64_t raise_descriptor_limit();

// The soft limit in force now.
std::uint64_t descriptor_limit();

// The soft limit raise_descriptor_limit would set: the hard limit, or the
// kernel's ceiling where the hard limit is unlimited.
std::uint64_t raisable_descriptor_limit();

// The soft limit the process had before raise_descriptor_limit raised it
// (what children get back), or 0 while it was never raised.
std::uint64_t descriptor_limit_before_raise();

}  // namespace relay::platform
