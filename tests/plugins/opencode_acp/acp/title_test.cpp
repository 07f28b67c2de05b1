#include "plugins/opencode_acp/acp/title.hpp"

#include <gtest/gtest.h>

#include "util/utf8.hpp"

namespace relay::plugins::opencode_acp::acp {
namespace {

std::string words(std::size_t count, std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out.push_back(' ');
    out += word;
  }
  return out;
}

TEST(TitleOf, TakesTheFirstLineCollapsedAndCut) {
  const std::string sixty = std::string(59, 'a') + "b";
  const std::string eighty(80, 'x');
  struct Case {
    std::string text;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"  Fix   the\tlogin   bug  \n\nand then more", "Fix the login bug"},
      {"\n \r\n\t\nSecond line wins\r\nthird", "Second line wins"},
      {"Trailing CR\r", "Trailing CR"},
      {"\xE3\x80\x80Ideographic\xC2\xA0space\xE2\x80\x83words", "Ideographic space words"},
      {"/init the repo\nthen something", std::nullopt},
      {"   /compact\nreal text", std::nullopt},
      {"", std::nullopt},
      {" \n\t\r\n ", std::nullopt},
      {sixty, sixty},
      {sixty + "\nmore", sixty},
      // 100 characters in five-letter words: whole words within 59 characters, then the ellipsis.
      {words(17, "abcde").substr(0, 100), words(10, "abcde") + "\xE2\x80\xA6"},
      {eighty, std::string(59, 'x') + "\xE2\x80\xA6"},
      {eighty + " tail", std::string(59, 'x') + "\xE2\x80\xA6"},
      {std::string(59, 'y') + " z" + std::string(10, 'w'), std::string(59, 'y') + "\xE2\x80\xA6"},
      {words(20, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), words(12, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9") + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    auto title = title_of(c.text);
    EXPECT_EQ(title, c.title) << c.text;
    if (title) {
      EXPECT_LE(util::utf8_length(*title), 60u) << *title;
    }
  }
}

}  // namespace
}  // namespace relay::plugins::opencode_acp::acp
