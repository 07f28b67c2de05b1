#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace relay::util {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFffd;
  return s;
}

struct Case {
  std::string_view bytes;
  std::string lossy;
  std::size_t prefix;  // length of the longest valid prefix
};

TEST(Utf8, ReplacesEachMaximalSubpartOnce) {
  const Case cases[] = {
      {"", "", 0},
      {"plain ascii", "plain ascii", 11},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 9},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", 4},    // U+10FFFF
      {"\xED\x9F\xBF", "\xED\x9F\xBF", 3},            // U+D7FF, just below the surrogates
      {"\xF0\x9F\x98", fffd(1), 0},                   // truncated 4-byte sequence
      {"\xF0\x9F\x98" "A", fffd(1) + "A", 0},
      {"\xE0\x80", fffd(2), 0},                       // overlong: E0 needs A0..BF
      {"\xED\xA0\x80", fffd(3), 0},                   // surrogate U+D800
      {"\xC0\xAF", fffd(2), 0},                       // overlong "/"
      {"\xC1\xBF", fffd(2), 0},
      {"\xF0\x80\x80\x80", fffd(4), 0},               // overlong
      {"\xF4\x90\x80\x80", fffd(4), 0},               // above U+10FFFF
      {"\xF5\x80", fffd(2), 0},
      {"\x80\xBF", fffd(2), 0},                       // lone continuation bytes
      {"\xFE\xFF", fffd(2), 0},
      {"a\xC3", "a" + fffd(1), 1},
      {"\xE2\x82\xE2\x82\xAC", fffd(1) + "\xE2\x82\xAC", 0},
      // The example table of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + fffd(3) + "b" + fffd(1) + "c" + fffd(2) + "d", 1},
      {std::string_view("a\0b", 3), std::string("a\0b", 3), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    EXPECT_EQ(valid_utf8_prefix(c.bytes), c.prefix);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.prefix == c.bytes.size());
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
  }
}

TEST(Utf8, CountsCodePoints) {
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(utf8_length("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
  // Malformed bytes count one each.
  EXPECT_EQ(utf8_length("\xF0\x9F\x98" "a"), 4u);
  EXPECT_EQ(utf8_length("\xFF\xFF"), 2u);
}

TEST(Utf8, PrefixBytesStopsAtCharacterBoundaries) {
  const std::string_view s = "a\xC3\xA9\xF0\x9F\x98\x80z";
  EXPECT_EQ(utf8_prefix_bytes(s, 0), 0u);
  EXPECT_EQ(utf8_prefix_bytes(s, 1), 1u);
  EXPECT_EQ(utf8_prefix_bytes(s, 2), 3u);
  EXPECT_EQ(utf8_prefix_bytes(s, 3), 7u);
  EXPECT_EQ(utf8_prefix_bytes(s, 4), 8u);
  EXPECT_EQ(utf8_prefix_bytes(s, 100), 8u);
  EXPECT_EQ(utf8_prefix_bytes("\xE2\x82", 1), 1u);  // truncated sequence: byte by byte
}

TEST(Utf8, StepsThroughCodePointsAndEncodesThem) {
  const std::string_view s = "a\xC3\xA9\xE2\x80\xBA\xF0\x9F\x98\x80\xF0\x9F\x98" "b";
  std::u32string got;
  for (std::size_t pos = 0; pos < s.size();) got += utf8_next(s, pos);
  EXPECT_EQ(got, U"a\u00E9\u203A\U0001F600\uFFFDb");  // a truncated sequence is one U+FFFD

  std::string out;
  for (char32_t cp : got) append_utf8(out, cp);
  EXPECT_EQ(out, utf8_lossy(s));
  out.clear();
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace relay::util
