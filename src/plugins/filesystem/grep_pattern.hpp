#pragma once
// The regular expression of a grep request, compiled once per request.
//
// The engine is RE2, so matching takes linear time whatever the pattern: no
// pattern can stall the relay. Its syntax is the common Perl-like one without
// look-around and back-references (refused). `\d`, `\w`, `\s` and their
// negations are Unicode classes here (decimal digits; letters, marks, digits
// and connector punctuation; White_Space), also inside brackets. `\b` and `\B`
// keep RE2's ASCII notion of a word character.
//
// Lines are tested one by one (no terminator). To search many lines fast,
// literals of which every match holds one are looked for in a block of whole
// lines (or, when the pattern has none, a second form of the pattern runs
// over the block) to name the lines that may match; this never misses a
// line that matches, and each line it names is then tested on its own.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace relay::plugins::filesystem {

class GrepLiterals;

class GrepPattern {
 public:
  // The compiled pattern, letter case ignored (Unicode folding) unless
  // `case_sensitive`; none when the engine refuses its syntax or its size.
  static std::optional<GrepPattern> compile(std::string_view pattern, bool case_sensitive);

  // True when the pattern matches anywhere in `line` (a line without its terminator).
  bool matches(std::string_view line) const;

  // Within `block`, whole lines each ended by "\n" (the last one may lack
  // it): the start of the first line at or after offset `from` (a line start)
  // that may match, or npos when none can. Every line that matches is found;
  // a line given may still fail `matches`.
  std::size_t next_candidate(std::string_view block, std::size_t from) const;

 private:
  std::shared_ptr<const re2::RE2> line_;
  std::shared_ptr<const re2::RE2> block_;  // null: blocks are tested line by line
  std::shared_ptr<const GrepLiterals> literals_;  // when set, found instead of running `block_`
};

}  // namespace relay::plugins::filesystem
