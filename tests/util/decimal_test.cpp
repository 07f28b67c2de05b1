#include "util/decimal.hpp"

#include <gtest/gtest.h>

namespace relay::util {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalid = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";

TEST(ReadUnsigned, ValuesAndReasons) {
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    std::string_view reason = "";
  };
  const Case cases[] = {
      {"0", 65535, 0},
      {"+8080", 65535, 8080},
      {"0008080", 65535, 8080},
      {"65535", 65535, 65535},
      {"65536", 65535, {}, kTooLarge},
      {"18446744073709551615", kU64Max, kU64Max},
      {"18446744073709551616", kU64Max, {}, kTooLarge},
      {"", kU64Max, {}, kEmpty},
      {"+", kU64Max, {}, kInvalid},
      {"-", kU64Max, {}, kInvalid},
      {"-1", kU64Max, {}, kInvalid},
      {"++1", kU64Max, {}, kInvalid},
      {"1 2", kU64Max, {}, kInvalid},
      {" 1", kU64Max, {}, kInvalid},
      {"0x10", kU64Max, {}, kInvalid},
      {"1e3", kU64Max, {}, kInvalid},
      {"\xd9\xa3", kU64Max, {}, kInvalid},  // ARABIC-INDIC DIGIT THREE is no ASCII digit
      // The first character that cannot be taken decides.
      {"99999999999999999999x", kU64Max, {}, kTooLarge},
      {"1x9", kU64Max, {}, kInvalid},
      {"655360x", 65535, {}, kTooLarge},
      {"6553x0", 65535, {}, kInvalid},
      {"7", 5, {}, kTooLarge},
  };
  for (const Case& c : cases) {
    auto got = read_unsigned(c.text, c.max);
    if (c.value) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(message(got.error()), c.reason) << c.text;
    }
  }
}

TEST(ParseU64, DigitsOnly) {
  EXPECT_EQ(parse_u64("42"), 42u);
  EXPECT_EQ(parse_u64("18446744073709551615"), kU64Max);
  for (std::string_view bad : {"", "+1", "-1", "18446744073709551616", "1 "}) EXPECT_FALSE(parse_u64(bad)) << bad;
  EXPECT_EQ(read_digits("+1").error(), DecimalError::invalid_digit);
}

}  // namespace
}  // namespace relay::util
