#include "plugins/opencode_acp/acp/limits.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace relay::plugins::opencode_acp::acp {
namespace {

using std::chrono::milliseconds;

constexpr const char* kHook = "QUORVANE_RELAY_TEST_ACP_SECOND_MS";

TEST(TimeLimits, KeepTheirSecondsAndScaleTheirWaitsInTestBuilds) {
  struct Case {
    TimeLimit limit;
    std::uint64_t secs;
  };
  const Case cases[] = {{kStartAnswerLimit, 60}, {kListAnswerLimit, 60}, {kCloseAnswerLimit, 5},
                        {kConfigOptionLimit, 30}, {kStopGraceLimit, 3},  {kRenameAnswerLimit, 10},
                        {kExitDrainLimit, 1},     {kWriteStallLimit, 30}};
  ::unsetenv(kHook);
  for (const auto& c : cases) {
    EXPECT_EQ(c.limit.secs, c.secs);
    EXPECT_EQ(c.limit.duration(), milliseconds(c.secs * 1000));
  }
  ::setenv(kHook, "20", 1);
  for (const auto& c : cases) EXPECT_EQ(c.limit.duration(), milliseconds(c.secs * 20));
  // Text that is not a number of milliseconds leaves real seconds.
  for (const char* bad : {"", "-5", "20ms", " 20"}) {
    ::setenv(kHook, bad, 1);
    EXPECT_EQ(kStopGraceLimit.duration(), milliseconds(3000)) << bad;
  }
  ::unsetenv(kHook);
}

}  // namespace
}  // namespace relay::plugins::opencode_acp::acp
