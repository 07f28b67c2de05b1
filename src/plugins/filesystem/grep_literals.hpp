#pragma once
// Literals of a grep pattern of which every match holds at least one, and a
// fast scan of raw text for them: what lets a search skip the text in which
// no line can match.
//
// The engine's own prefilter names the strings that matches must contain
// and how they combine (all of these, one of those); a small set is chosen
// from them of which every match holds one. The engine gives those strings
// in lower case, expecting the text to be lowered the same way, and its
// lowering maps exactly two non-ASCII characters onto ASCII ones (the long s
// onto "s", the Kelvin sign onto "k"). So each literal scanned for is a run
// of one string without non-ASCII bytes, "k" and "s": the raw text of every
// line that holds the string holds that run, ASCII letter case aside.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay::plugins::filesystem {

class GrepLiterals {
 public:
  // The literals of `pattern` as the engine reads it (letter case ignored
  // unless `case_sensitive`); none when the pattern has no set of them that
  // is rare enough to be worth a scan.
  static std::optional<GrepLiterals> of_pattern(std::string_view pattern, bool case_sensitive);

  // The offset of the first place at or after `from` where one of the
  // literals starts in `text`, letters compared without regard to ASCII
  // case; npos when there is none.
  std::size_t find(std::string_view text, std::size_t from) const;

  // The literals, letters in lower case, in no particular order.
  std::vector<std::string> literals() const;

 private:
  struct Needle {
    std::string text;                      // letters in lower case
    std::size_t a = 0, b = 0;              // the two offsets tested first, a < b
    unsigned char fold_a = 0, fold_b = 0;  // 0x20 where that byte is a letter
  };
  template <std::size_t N>
  std::size_t scan(std::string_view text, std::size_t from) const;

  std::vector<Needle> needles_;  // one to kMaxNeedles
};

}  // namespace relay::plugins::filesystem
