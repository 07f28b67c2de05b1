#include "plugins/filesystem/walk/ignore_rules.hpp"

#include <gtest/gtest.h>

namespace relay::plugins::filesystem::walk {
namespace {

constexpr Match I = Match::ignore;
constexpr Match A = Match::allow;
constexpr Match N = Match::none;

struct Case {
  std::string_view patterns;
  std::string_view path;
  bool is_dir;
  Match expected;
};

TEST(IgnoreRules, PatternTable) {
  const Case cases[] = {
      // plain names match at any depth
      {"foo", "foo", false, I},
      {"foo", "a/b/foo", false, I},
      {"foo", "foo", true, I},
      {"foo", "foobar", false, N},
      {"foo", "foo/bar", false, N},  // the folder foo would be skipped by the walk instead
      // comments, blanks, escapes
      {"# foo", "# foo", false, N},
      {"\\#foo", "#foo", false, I},
      {"\n\n", "x", false, N},
      {"\\!keep", "!keep", false, I},
      // trailing spaces dropped unless escaped
      {"foo   ", "foo", false, I},
      {"foo\\ ", "foo ", false, I},
      {"foo\\ ", "foo", false, N},
      // trailing slash: folders only
      {"build/", "build", true, I},
      {"build/", "build", false, N},
      {"build/", "x/build", true, I},
      // anchoring: a leading or inner slash ties the pattern to the file's folder
      {"/foo", "foo", false, I},
      {"/foo", "a/foo", false, N},
      {"a/b", "a/b", false, I},
      {"a/b", "x/a/b", false, N},
      {"a/*.c", "a/x.c", false, I},
      {"a/*.c", "a/b/x.c", false, N},
      // * and ?
      {"*.log", "x.log", false, I},
      {"*.log", "deep/er/x.log", false, I},
      {"*.log", "x.logs", false, N},
      {"*", "anything", false, I},
      {"f*o", "fo", false, I},
      {"f*o", "fxyzo", false, I},
      {"f*o", "fxyz", false, N},
      {"a*b*c", "aXbYbZc", false, I},
      {"?.txt", "a.txt", false, I},
      {"?.txt", "ab.txt", false, N},
      {"?.txt", "\xC3\xA9.txt", false, I},  // one character, two bytes
      {"a?b", "a/b", false, N},
      {"a*b", "a/b", false, N},
      // classes
      {"[abc].txt", "b.txt", false, I},
      {"[abc].txt", "d.txt", false, N},
      {"[a-c]x", "cx", false, I},
      {"[!a-c]x", "cx", false, N},
      {"[!a-c]x", "dx", false, I},
      {"[^a-c]x", "dx", false, I},
      {"[]]x", "]x", false, I},
      {"[a-]x", "-x", false, I},
      {"[[:digit:]]*", "7up", false, I},
      {"[[:digit:]]*", "up", false, N},
      {"[\\]]", "]", false, I},
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", false, I},
      // **
      {"**/foo", "foo", false, I},
      {"**/foo", "a/b/foo", false, I},
      {"**/a/b", "x/y/a/b", false, I},
      {"a/**", "a/x", false, I},
      {"a/**", "a/x/y", false, I},
      {"a/**", "a", true, N},  // the contents, not the folder itself
      {"a/**/b", "a/b", false, I},
      {"a/**/b", "a/x/y/b", false, I},
      {"a/**/b", "a/x/y/c", false, N},
      {"a**b", "axxb", false, I},  // not a whole component: a plain star
      {"a**b", "ax/xb", false, N},
      {"**", "any/thing", false, I},
      // escapes of specials
      {"\\*", "*", false, I},
      {"\\*", "x", false, N},
      {"a\\?", "a?", false, I},
      {"a\\?", "ab", false, N},
      // last match wins; ! re-includes
      {"*.log\n!keep.log", "keep.log", false, A},
      {"*.log\n!keep.log", "other.log", false, I},
      {"!keep.log\n*.log", "keep.log", false, I},
      {"build/\n!build/", "build", true, A},
      // faulty lines match nothing; the rest still work
      {"[abc\nfoo", "[abc", false, N},
      {"[abc\nfoo", "foo", false, I},
      {"foo\\", "foo", false, N},
      {"[[:nope:]]", "a", false, N},
      // line ends and a byte-order mark
      {"\xEF\xBB\xBF" "foo\r\nbar\r\n", "foo", false, I},
      {"foo\r\nbar\r\n", "bar", false, I},
      {"\\\\", "\\", false, I},
  };
  for (const auto& c : cases) {
    auto rules = IgnoreRules::parse(c.patterns);
    EXPECT_EQ(rules.match(c.path, c.is_dir), c.expected)
        << "patterns " << ::testing::PrintToString(std::string(c.patterns)) << " path " << c.path;
  }
}

// An ignore file lies in a mount that callers may write. A line of many "**"
// against a deep path that it does not match once tried every way of sharing
// the folders among them: this one would not have ended within the test's time.
TEST(IgnoreRules, ManyAnyFolderPartsOnADeepPathAnswerAtOnce) {
  std::string line;
  for (int i = 0; i < 24; ++i) line += "**/";
  line += "needle";
  std::string path;
  for (int i = 0; i < 48; ++i) path += "a/";
  path += "haystack";
  const IgnoreRules rules = IgnoreRules::parse(line + "\n/" + line + "\n");
  EXPECT_EQ(rules.match(path, false), N);
  EXPECT_EQ(rules.match(path.substr(0, path.size() - 8) + "needle", false), I);
}

TEST(IgnoreRules, CountsFaultyLines) {
  EXPECT_EQ(IgnoreRules::parse("ok\n[bad\nalso\\\n# [comment\n").faults(), 2u);
  EXPECT_EQ(IgnoreRules::parse("*.o\n!a.o\n").faults(), 0u);
  EXPECT_TRUE(IgnoreRules::parse("# only\n\n   \n").empty());
}

}  // namespace
}  // namespace relay::plugins::filesystem::walk
