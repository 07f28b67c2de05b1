#include "plugins/filesystem/grep_pattern.hpp"

#include <algorithm>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/filesystem/grep_literals.hpp"

namespace relay::plugins::filesystem {
namespace {

struct MatchCase {
  std::string pattern;
  bool case_sensitive;
  std::string line;
  bool expected;
};

void expect_cases(const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    auto p = GrepPattern::compile(c.pattern, c.case_sensitive);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.line), c.expected) << "/" << c.pattern << "/ on \"" << c.line << "\"";
    // A block search must name every line that matches.
    if (c.expected) {
      EXPECT_EQ(p->next_candidate(c.line, 0), 0u) << "/" << c.pattern << "/ in a block";
    }
  }
}

TEST(GrepPattern, LetterCaseFoldsByUnicodeUnlessCaseSensitive) {
  expect_cases({
      {"error", false, "AN ERROR HERE", true},
      {"error", true, "AN ERROR HERE", false},
      {"ERROR", true, "AN ERROR HERE", true},
      {"\xC3\xA9t\xC3\xA9", false, "\xC3\x89T\xC3\x89", true},    // été / ÉTÉ
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\x89T\xC3\x89", false},
      {"\xCF\x83", false, "\xCE\xA3", true},                       // σ / Σ
      {"\xCF\x82", false, "\xCE\xA3", true},                       // final ς folds with Σ too
      {"\xD0\xBF\xD1\x80\xD0\xB8", false, "\xD0\x9F\xD0\xA0\xD0\x98", true},  // при / ПРИ
      {"k", false, "\xE2\x84\xAA", true},                          // the Kelvin sign
      {"kelvin", false, "\xE2\x84\xAA" "ELVIN", true},
      {"mask", false, "MA\xC5\xBFK", true},                      // the long s
      {"xstakcx", false, "X\xC5\xBFTA\xE2\x84\xAA" "CX", true},
      {"needle", false, "a NeEdLe here", true},
      {"needle", false, "a needl here", false},
      {"ne\\.dle", false, "NE.DLE", true},
      {"ne\\.dle", false, "NEXDLE", false},
      {"(?-i)abc", false, "ABC", false},                            // inline flags still work
      {"(?i)abc", true, "ABC", true},
  });
}

TEST(GrepPattern, ShorthandClassesAreUnicode) {
  expect_cases({
      {"^\\d+$", true, "\xD9\xA3\xD9\xA4", true},          // Arabic-Indic digits
      {"^\\d+$", true, "\xE0\xA5\xAB", true},              // Devanagari five
      {"\\d", true, "\xE2\x85\xA0", false},                // Roman numeral one: a letter number, no digit
      {"^\\D$", true, "\xD9\xA3", false},
      {"^\\D$", true, "x", true},
      {"^\\w+$", true, "na\xC3\xAFve_\xE6\x97\xA5\xE6\x9C\xAC", true},  // naïve_日本
      {"^\\w+$", true, "e\xCC\x81", true},                 // e + combining acute: a mark
      {"^\\w+$", true, "a-b", false},
      {"^\\W$", true, "\xC3\xA9", false},
      {"^\\W$", true, "-", true},
      {"^a\\sb$", true, "a\xC2\xA0" "b", true},            // no-break space
      {"^a\\sb$", true, "a\xE3\x80\x80" "b", true},        // ideographic space
      {"^a\\sb$", true, "a\x0B" "b", true},                // vertical tab
      {"^a\\Sb$", true, "a\xC2\xA0" "b", false},
      {"^a\\Sb$", true, "a\xC3\xA9" "b", true},
      // Inside brackets, also negated, and mixed with other items.
      {"^[\\d]+$", true, "\xD9\xA3" "1", true},
      {"^[\\w-]+$", true, "\xC3\xA9t\xC3\xA9-x", true},
      {"^[^\\W_]+$", true, "\xC3\xA9t\xC3\xA9", true},     // word characters but "_"
      {"^[^\\W_]+$", true, "a_b", false},
      {"^[^\\W_]+$", true, "a b", false},
      {"^[\\W\\d]+$", true, "-\xD9\xA3", true},
      {"^[\\W\\d]+$", true, "-a", false},
      {"^[\\s,]+$", true, "\xC2\xA0,", true},
      {"^[^\\S]$", true, "\xE2\x80\xA8", true},            // line separator
      {"^[\\S]$", true, "\xE2\x80\xA8", false},
      {"^[^\\s]$", true, "\xC2\xA0", false},
      {"^[^\\d]$", true, "\xD9\xA3", false},
      {"^[]\\d]+$", true, "]\xD9\xA3", true},              // "]" first in a bracket is literal
      {"^[[:alpha:]\\d]+$", true, "ab\xD9\xA3", true},
  });
}

TEST(GrepPattern, EscapesAndQuotingAreLeftAlone) {
  expect_cases({
      {"\\\\d", true, "a\\d", true},       // an escaped backslash, then a plain "d"
      {"\\\\d", true, "5", false},
      {"\\\\\\d", true, "\\\xD9\xA3", true},  // escaped backslash, then a digit class
      {"\\Q\\d\\E", true, "\\d", true},    // quoted text is literal
      {"\\Q\\d\\E", true, "5", false},
      {"[\\\\d]", true, "d", true},        // a bracket of "\" and "d"
      {"[\\\\d]", true, "5", false},
      {"a\\.b", true, "a.b", true},
      {"a\\.b", true, "axb", false},
      {"\\bfoo\\b", true, "a foo b", true},
      {"x\\pNy", true, "x\xD9\xA3y", true},
  });
}

TEST(GrepPattern, AnchorsHoldAtTheLineEnds) {
  expect_cases({
      {"^abc$", true, "abc", true},
      {"^abc$", true, " abc", false},
      {"\\Aab", true, "abc", true},
      {"bc\\z", true, "abc", true},
      {"b$", true, "abc", false},
      {"[$]", true, "a$b", true},
      {"[$]", true, "ab", false},
  });
}

// Ignoring case, a literal is searched for with ASCII folding only, which
// holds as long as no letter but "k" and "s" folds onto a non-ASCII one.
TEST(GrepPattern, OnlyKAndSFoldOntoNonAsciiLetters) {
  std::string all;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c < 0x800) {
      all += static_cast<char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
      all += static_cast<char>(0xE0 | (c >> 12));
      all += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
      all += static_cast<char>(0xF0 | (c >> 18));
      all += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      all += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    all += static_cast<char>(0x80 | (c & 0x3F));
  }
  auto others = GrepPattern::compile("[a-jl-rt-z]", false);
  ASSERT_TRUE(others);
  EXPECT_FALSE(others->matches(all));
  auto k_and_s = GrepPattern::compile("[ks]", false);
  EXPECT_TRUE(k_and_s->matches(all));
}

TEST(GrepPattern, RefusesWhatTheEngineCannotRun) {
  const char* refused[] = {
      "(?=a)b",       // look-ahead
      "(?<=a)b",      // look-behind
      "(?!a)b",
      "(a)\\1",       // back-reference
      "a(",
      "[z-a]",
      "a{2,1}",
      "\\",
      "x**",
      "a{1001}",
      "((a{100}){100}){100}",  // too large
  };
  for (const char* p : refused) EXPECT_FALSE(GrepPattern::compile(p, false)) << p;
}

TEST(GrepPattern, NestedRepetitionOnALongLineFinishesFast) {
  auto p = GrepPattern::compile("(a+)+$", true);
  ASSERT_TRUE(p);
  auto q = GrepPattern::compile("(a|aa)*c", false);
  ASSERT_TRUE(q);
  const std::string line = std::string(100000, 'a') + "b";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p->matches(line));
  EXPECT_FALSE(q->matches(line));
  EXPECT_EQ(p->next_candidate(line + "\n" + line, 0), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The lines of `block` that `matches` accepts, found once line by line and
// once through `next_candidate`; the two must agree.
std::vector<std::size_t> by_lines(const GrepPattern& p, std::string_view block) {
  std::vector<std::size_t> out;
  std::size_t start = 0, number = 1;
  while (start < block.size()) {
    std::size_t nl = block.find('\n', start);
    std::string_view line = block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (p.matches(line)) out.push_back(number);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    ++number;
  }
  return out;
}

std::vector<std::size_t> by_candidates(const GrepPattern& p, std::string_view block) {
  std::vector<std::size_t> out;
  std::size_t pos = 0, number = 1;
  for (int guard = 0; guard < 1000; ++guard) {
    std::size_t start = p.next_candidate(block, pos);
    if (start == std::string_view::npos) break;
    EXPECT_TRUE(start == 0 || block[start - 1] == '\n') << "not a line start: " << start;
    for (std::size_t i = pos; i < start; ++i) number += block[i] == '\n';
    std::size_t nl = block.find('\n', start);
    std::string_view line = block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (p.matches(line)) out.push_back(number);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
    ++number;
  }
  return out;
}

TEST(GrepPattern, BlockSearchFindsExactlyTheMatchingLines) {
  const std::string block =
      "alpha beta\r\n"
      "\n"
      "gamma\rdelta\n"
      "  end\r\n"
      "a\n"
      "b x\n"
      "\r\n"
      "last a";
  const char* patterns[] = {
      "a$",       "^a",         "^$",        "\\Aa\\z",   "a\\sb",      "[^x]+$",   "\\s$",      "\\r",
      "a\\z",     "^\\s*end$",  "x*",        "(?m)^b",    "(?s)a.b",    "delta$",   "\\bx\\b",   "^.{0}$",
      "a\\Cx",    "[\\n]",      "\\n",       "t\\W*$",    "(?-m)^b",    "^[^\\r]*$",
      "alpha b",  "BETA",       "GAMMA\\rD", "end",      "ast a",      "ta\\s",    "la.*ta",    "b+ x",
      "^alpha",   "a be|nd",    "ph(a|x)",   "lpha be?", "ea\\.",
  };
  for (bool cs : {true, false}) {
    for (const char* pattern : patterns) {
      auto p = GrepPattern::compile(pattern, cs);
      ASSERT_TRUE(p) << pattern;
      EXPECT_EQ(by_candidates(*p, block), by_lines(*p, block)) << pattern;
    }
  }
  auto end = GrepPattern::compile("a$", true);
  EXPECT_EQ(by_lines(*end, block), (std::vector<std::size_t>{1, 3, 5, 8}));
  auto empty = GrepPattern::compile("^$", true);
  EXPECT_EQ(by_lines(*empty, block), (std::vector<std::size_t>{2, 7}));
}

// Lines where the literal scan could go wrong: letter case, characters that
// fold onto ASCII letters (the long s, the Kelvin sign), other non-ASCII
// letters, empty lines and carriage returns.
const std::string kTrickyBlock =
    "xq_absent\n"
    "  if (ZQ_ABSENT) return;\r\n"
    "zQfoo_AbSeNt\n"
    "xq\xC5\xBFtuff_ab\xC5\xBF" "ent\n"        // xqſtuff_abſent
    "mask MA\xC5\xBFK\n"                       // MAſK
    "\xE2\x84\xAA" "elvin and kelvin\n"        // Kelvin sign
    "\xE2\x84\xAA" "ELVIN\n"
    "caf\xC3\xA9 CAF\xC3\x89\n"                // café CAFÉ
    "NA\xC3\x8FVE na\xC3\xAFve\n"              // NAÏVE naïve
    "\xC5\xBF" "ab\n"                          // ſab
    "\n"
    "\r\n"
    "foo123bar foobaz barbaz\n"
    "cdgh abef\n"
    "  end\r\n"
    "ade bde cde\n"
    "queue request xqz\n"
    "last xq";

TEST(GrepPattern, LiteralScanFindsExactlyTheLinesThatMatch) {
  const char* patterns[] = {
      "[xz]q\\w*_absent",  "\\w+_absent",        "\\w*_ab\\w*ent",   "[xz]q",            "(?:xq|zq)\\w*",
      "(foo|bar)baz",      "\\d+bar",            "[a-c]de",          "(ab|cd)(ef|gh)",   "\\bbarbaz\\b",
      "\\w*elvin",         "[\\x{212A}x]elvin",  "\\x{212A}ELVIN",   ".elvin and k",     "\\w+ask\\b",
      ".a\\x{17F}k",       "\\x{17F}ab",         "\\bsab",           "[^x]ab$",          ".af\\x{E9}",
      "\\pL+ve\\b",        "NA\\x{CF}VE",        "\\x{EF}ve",        "^\\s*end$",        "nd$",
      "^$",                "x*",                 "(xq)?",            "xq|\\d",           "(|xq)_ab",
      "\\s+xq$",           "[[:alpha:]]+uest",   "q(?:ueue|z)",      "\\Bq_a",           "e\\s+r\\w+t",
  };
  for (bool cs : {false, true}) {
    for (const char* pattern : patterns) {
      auto p = GrepPattern::compile(pattern, cs);
      ASSERT_TRUE(p) << pattern;
      EXPECT_EQ(by_candidates(*p, kTrickyBlock), by_lines(*p, kTrickyBlock))
          << "/" << pattern << "/" << (cs ? "" : "i");
    }
  }
  // The scan must matter: some of the patterns above find several lines.
  auto absent = GrepPattern::compile("[xz]q\\w*_absent", false);
  EXPECT_EQ(by_lines(*absent, kTrickyBlock), (std::vector<std::size_t>{1, 2, 3, 4}));
  auto kelvin = GrepPattern::compile("\\w*elvin", false);
  EXPECT_EQ(by_lines(*kelvin, kTrickyBlock), (std::vector<std::size_t>{6, 7}));
}

TEST(GrepLiterals, EveryMatchHoldsOneOfThem) {
  struct Case {
    std::string pattern;
    bool case_sensitive;
    std::vector<std::string> literals;  // sorted; empty: no scan
  };
  const Case cases[] = {
      {"[xz]q\\w*_absent", false, {"xq", "zq"}},
      {"[xz]q\\w*_absent", true, {"xq", "zq"}},
      {"needle\\s+\\d{3}", false, {"needle"}},
      {"\\w+_absent", false, {"_ab"}},          // "s" may be a long s in the text
      {"\\x{212A}elvin", false, {"elvin"}},     // and "k" a Kelvin sign
      {"(foo|bar)baz", false, {"barbaz", "foobaz"}},
      {"caf\\x{E9}", false, {"caf"}},
      {"\\d+", false, {}},
      {"xq|\\d", false, {}},                   // one branch holds no literal
      {"(xq)?", false, {}},
      {"the", false, {"the"}},
      {"\\w   \\w", false, {}},                  // spaces are too common to be worth a scan
      {"(a|b|c|d|e)fq", false, {}},            // too many to scan for at once
  };
  for (const auto& c : cases) {
    auto found = GrepLiterals::of_pattern(c.pattern, c.case_sensitive);
    std::vector<std::string> literals = found ? found->literals() : std::vector<std::string>{};
    std::ranges::sort(literals);
    EXPECT_EQ(literals, c.literals) << c.pattern << (c.case_sensitive ? "" : " (case ignored)");
  }
}

}  // namespace
}  // namespace relay::plugins::filesystem
