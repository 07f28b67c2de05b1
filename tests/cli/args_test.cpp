#include "cli/args.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "cli/hue.hpp"

namespace relay::cli {
namespace {

TEST(ParseDecimal, OnlyAsciiDigitsWithinTheLimit) {
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 65535, 0},          {"65535", 65535, 65535}, {"0008080", 65535, 8080},
      {"65536", 65535, {}},     {"", 65535, {}},         {"+1", 65535, {}},
      {"-0", 65535, {}},        {" 1", 65535, {}},       {"1 ", 65535, {}},
      {"0x1f", 65535, {}},      {"1e3", 65535, {}},      {"1.0", 65535, {}},
      {"1_000", 65535, {}},     {"255", 255, 255},       {"256", 255, {}},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},  {"18446744073709551616", UINT64_MAX, {}},
      {"99999999999999999999999", 65535, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(args::parse_decimal(c.text, c.max), c.value) << c.text;
}

TEST(ParseRgb, ReadsThreeBytes) {
  struct Case {
    std::string_view text;
    std::optional<hue::Rgb> rgb;
  };
  const Case cases[] = {
      {"255,128,0", hue::Rgb{255, 128, 0}},
      {" 1 ,\t2\t, 3 ", hue::Rgb{1, 2, 3}},
      {"001,+2,0", hue::Rgb{1, 2, 0}},
      {"\u00a01,2,3\u3000", hue::Rgb{1, 2, 3}},  // Unicode white space
      {"1,2", {}},
      {"1,2,3,4", {}},
      {"1,2,3,", {}},
      {"1,,3", {}},
      {"-1,2,3", {}},
      {"1.5,2,3", {}},
      {"1 2 3", {}},
      {"256,0,0", {}},
      {"#ff0000", {}},
      {"+,1,2", {}},
      {"++1,2,3", {}},
  };
  for (const Case& c : cases) {
    auto rgb = hue::parse_rgb(c.text);
    if (c.rgb) {
      ASSERT_TRUE(rgb) << c.text;
      EXPECT_EQ(*rgb, *c.rgb) << c.text;
    } else {
      ASSERT_FALSE(rgb) << c.text;
      EXPECT_EQ(rgb.error().message(), "expected R,G,B with each value 0-255");
    }
  }
}

TEST(ParseF32, NumbersAsAFloatReadsThem) {
  EXPECT_EQ(hue::parse_f32("0.5"), 0.5f);
  EXPECT_EQ(hue::parse_f32("+1"), 1.0f);
  EXPECT_EQ(hue::parse_f32("-2.5e1"), -25.0f);
  EXPECT_EQ(hue::parse_f32(".5"), 0.5f);
  EXPECT_EQ(hue::parse_f32("5."), 5.0f);
  EXPECT_EQ(hue::parse_f32("1E-1"), 0.1f);
  EXPECT_TRUE(std::isinf(*hue::parse_f32("1e39")));
  EXPECT_TRUE(std::isinf(*hue::parse_f32("-Infinity")));
  EXPECT_TRUE(std::isnan(*hue::parse_f32("NaN")));
  for (std::string_view bad : {"", ".", "e5", "1e", "1e+", "0x10", " 1", "1 ", "1,5", "one", "--1", "infinit"}) {
    EXPECT_FALSE(hue::parse_f32(bad)) << bad;
  }
}

}  // namespace
}  // namespace relay::cli
