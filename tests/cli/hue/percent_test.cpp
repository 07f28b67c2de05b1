// Percentages as the hue command prints them: the f32 product, ties to even.
#include <gtest/gtest.h>

#include "cli/hue.hpp"

namespace relay::cli::hue {
namespace {

TEST(HuePercent, RoundsTheProductToTheNearestWholeNumberTiesToEven) {
  const std::pair<float, const char*> cases[] = {
      {0.0f, "0"}, {0.125f, "12"}, {0.375f, "38"}, {0.5f, "50"}, {0.8333333f, "83"}, {0.996f, "100"}, {1.0f, "100"},
  };
  for (const auto& [fraction, text] : cases) EXPECT_EQ(percent(fraction), text) << fraction;
}

}  // namespace
}  // namespace relay::cli::hue
