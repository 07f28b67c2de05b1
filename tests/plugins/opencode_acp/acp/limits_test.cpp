// A limit lasts its seconds, or in test builds as many times the hook's
// milliseconds; the seconds each wait is given show in the behaviour tests'
// messages ("within 60 seconds", "no input for 30 seconds").
#include "plugins/opencode_acp/acp/limits.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace relay::plugins::opencode_acp::acp {
namespace {

using std::chrono::milliseconds;

constexpr const char* kHook = "QUORVANE_RELAY_TEST_ACP_SECOND_MS";

TEST(TimeLimits, LastTheirSecondsOrThatManyOfTheHooksMilliseconds) {
  const TimeLimit limit{7};
  ::unsetenv(kHook);
  EXPECT_EQ(limit.duration(), milliseconds(7000));
  ::setenv(kHook, "20", 1);
  EXPECT_EQ(limit.duration(), milliseconds(140));
  EXPECT_EQ(TimeLimit{0}.duration(), milliseconds(0));
  // Text that is not a number of milliseconds leaves real seconds.
  for (const char* bad : {"", "-5", "20ms", " 20"}) {
    ::setenv(kHook, bad, 1);
    EXPECT_EQ(limit.duration(), milliseconds(7000)) << bad;
  }
  ::unsetenv(kHook);
}

}  // namespace
}  // namespace relay::plugins::opencode_acp::acp
