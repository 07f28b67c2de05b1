#include "util/test_hook.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "util/decimal.hpp"

namespace relay::util {

namespace {

// The decimal number the variable holds, at most `most`, in a test build; nothing otherwise.
std::optional<std::uint64_t> hook_number([[maybe_unused]] const char* name, [[maybe_unused]] std::uint64_t most) {
#ifdef RELAY_TESTING
  if (const char* text = std::getenv(name); text && *text)
    if (auto value = parse_u64(text)) return std::min(*value, most);
#endif
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::milliseconds> test_hook_millis(const char* name) {
  return hook_number(name, 3'600'000).transform([](std::uint64_t ms) { return std::chrono::milliseconds(ms); });
}

std::optional<std::chrono::seconds> test_hook_seconds(const char* name) {
  return hook_number(name, 3'600).transform([](std::uint64_t s) { return std::chrono::seconds(s); });
}

std::optional<std::uint64_t> test_hook_bytes(const char* name) { return hook_number(name, 1ull << 40); }

}  // namespace relay::util
