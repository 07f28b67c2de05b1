#include "text.hpp"

#include <gtest/gtest.h>

namespace relay::text {
namespace {

TEST(TruncateStr, CutsAtCharactersAndMarksTheCut) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::string_view want;
  };
  const Case cases[] = {
      {"abcdef", 3, "abc..."},
      {"abcdef", 5, "abcde..."},
      {"abcdef", 6, "abcdef"},
      {"abcdef", 7, "abcdef"},
      {"abcdef", 0, "..."},
      {"x", 0, "..."},
      {"", 0, ""},
      {"", 5, ""},
      // Three two-byte letters: the maximum counts characters, not bytes.
      {"\xC3\xA9\xC3\xA8\xC3\xAA", 2, "\xC3\xA9\xC3\xA8..."},
      {"\xC3\xA9\xC3\xA8\xC3\xAA", 3, "\xC3\xA9\xC3\xA8\xC3\xAA"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81", 1, "\xF0\x9F\x98\x80..."},
      // Malformed input does not crash; each stray byte counts as one character.
      {"\xFF\xFF" "ab", 2, "\xFF\xFF..."},
      {"a\xF0\x9F", 2, "a\xF0..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_str(c.text, c.max), c.want) << testing::PrintToString(std::string(c.text))
                                                   << " max " << c.max;
  }
}

}  // namespace
}  // namespace relay::text
