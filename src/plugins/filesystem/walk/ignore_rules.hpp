#pragma once
// The rules of one ignore file (".gitignore" syntax): which paths below the
// file's directory it ignores and which it re-includes.
//
// Syntax, as git reads it: blank lines and lines starting with "#" are
// skipped; trailing spaces are dropped unless escaped; "!" re-includes; a
// trailing "/" matches directories only; a "/" at the start or in the middle
// anchors the pattern to the file's directory, otherwise it matches a name at
// any depth; "*" and "?" never match "/", "[...]" is a class ("!" or "^"
// negates, ranges, "[:alpha:]" and the like); "**" as a whole component
// matches any number of directories ("a/**" needs at least one); "\" escapes
// the next character. The last matching line decides. A line that cannot be
// read as a pattern (an unclosed class, a lone trailing "\") is a fault: it
// matches nothing and is counted.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace relay::plugins::filesystem::walk {

enum class Match { none, ignore, allow };

namespace detail {
// One '/'-separated piece of a pattern.
struct Segment {
  enum class Kind { literal, suffix, glob, any_dirs } kind;
  std::string text;  // literal: the name; suffix: what "*" is followed by; glob: the raw piece
};
struct Rule {
  std::vector<Segment> segments;
  bool negated = false;
  bool dir_only = false;
  bool name_only = false;  // unanchored single piece: matched against the last component
};
}  // namespace detail

class IgnoreRules {
 public:
  // Reads the text of an ignore file (a UTF-8 byte-order mark and "\r\n" line ends allowed).
  static IgnoreRules parse(std::string_view text);

  // The decision of the last rule that matches the path given by its
  // components relative to the file's directory.
  Match match(std::span<const std::string> components, bool is_dir) const;
  // The same for a '/'-separated relative path.
  Match match(std::string_view relative, bool is_dir) const;

  bool empty() const { return rules_.empty(); }
  // The number of lines that could not be read as patterns.
  std::size_t faults() const { return faults_; }


 private:
  std::vector<detail::Rule> rules_;
  std::size_t faults_ = 0;
};

}  // namespace relay::plugins::filesystem::walk
