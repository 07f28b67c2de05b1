#pragma once
// Test hooks: QUORVANE_RELAY_TEST_* environment variables that shorten a
// limit so a test can reach it. Only RELAY_TESTING builds read them.

#include <chrono>
#include <cstdint>
#include <optional>

namespace relay::util {

// The milliseconds that the variable `name` holds (at most an hour), in a
// test build where it is set to a decimal number; nothing otherwise.
std::optional<std::chrono::milliseconds> test_hook_millis(const char* name);

// The same for a variable that holds seconds (at most an hour).
std::optional<std::chrono::seconds> test_hook_seconds(const char* name);

// The same for a variable that holds a number of bytes (at most 1 TiB).
std::optional<std::uint64_t> test_hook_bytes(const char* name);

}  // namespace relay::util
