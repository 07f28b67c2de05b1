#include "plugins/opencode_acp/acp/limits.hpp"

#include "util/test_hook.hpp"

namespace relay::plugins::opencode_acp::acp {

namespace {

std::uint64_t millis_per_second() {
  const auto second = util::test_hook_millis("QUORVANE_RELAY_TEST_ACP_SECOND_MS");
  return second ? static_cast<std::uint64_t>(second->count()) : 1000;
}

}  // namespace

std::chrono::milliseconds TimeLimit::duration() const {
  return std::chrono::milliseconds(secs * millis_per_second());
}

}  // namespace relay::plugins::opencode_acp::acp
