#include "plugins/opencode_acp/acp/limits.hpp"

#include <algorithm>
#include <cstdlib>

#include "util/decimal.hpp"

namespace relay::plugins::opencode_acp::acp {

namespace {

std::uint64_t millis_per_second() {
#ifdef RELAY_TESTING
  if (const char* ms = std::getenv("QUORVANE_RELAY_TEST_ACP_SECOND_MS"); ms && *ms)
    if (auto value = util::parse_u64(ms)) return std::min<std::uint64_t>(*value, 3'600'000);
#endif
  return 1000;
}

}  // namespace

std::chrono::milliseconds TimeLimit::duration() const {
  return std::chrono::milliseconds(secs * millis_per_second());
}

}  // namespace relay::plugins::opencode_acp::acp
