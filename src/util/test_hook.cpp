#include "util/test_hook.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "util/decimal.hpp"

namespace relay::util {

std::optional<std::chrono::milliseconds> test_hook_millis([[maybe_unused]] const char* name) {
#ifdef RELAY_TESTING
  if (const char* text = std::getenv(name); text && *text)
    if (auto value = parse_u64(text)) return std::chrono::milliseconds(std::min<std::uint64_t>(*value, 3'600'000));
#endif
  return std::nullopt;
}

std::optional<std::chrono::seconds> test_hook_seconds([[maybe_unused]] const char* name) {
#ifdef RELAY_TESTING
  if (const char* text = std::getenv(name); text && *text)
    if (auto value = parse_u64(text)) return std::chrono::seconds(std::min<std::uint64_t>(*value, 3'600));
#endif
  return std::nullopt;
}

}  // namespace relay::util
