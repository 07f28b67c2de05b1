#include "plugins/filesystem/walk/ignore_rules.hpp"

#include <cctype>

namespace relay::plugins::filesystem::walk {

namespace {

using detail::Rule;
using detail::Segment;

constexpr std::size_t npos = std::string_view::npos;

// The length of the UTF-8 sequence at `i`; a byte that starts no valid sequence counts alone.
std::size_t char_len(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) return 1;
  for (std::size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return len;
}

char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (len == 1) return b;
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

bool named_class(std::string_view name, char32_t c, bool& known) {
  known = true;
  if (c > 0x7F) {
    known = name == "alpha" || name == "digit" || name == "alnum" || name == "space" || name == "upper" ||
            name == "lower" || name == "punct" || name == "xdigit" || name == "blank" || name == "cntrl" ||
            name == "graph" || name == "print";
    return false;
  }
  int ch = static_cast<int>(c);
  if (name == "alpha") return std::isalpha(ch);
  if (name == "digit") return std::isdigit(ch);
  if (name == "alnum") return std::isalnum(ch);
  if (name == "space") return std::isspace(ch);
  if (name == "upper") return std::isupper(ch);
  if (name == "lower") return std::islower(ch);
  if (name == "punct") return std::ispunct(ch);
  if (name == "xdigit") return std::isxdigit(ch);
  if (name == "blank") return ch == ' ' || ch == '\t';
  if (name == "cntrl") return std::iscntrl(ch);
  if (name == "graph") return std::isgraph(ch);
  if (name == "print") return std::isprint(ch);
  known = false;
  return false;
}

// Reads the class that starts with '[' at `i`; gives the index after its ']'
// (npos when it is not closed) and whether `c` belongs to it.
std::size_t scan_class(std::string_view p, std::size_t i, char32_t c, bool& matched) {
  std::size_t j = i + 1;
  bool negated = j < p.size() && (p[j] == '!' || p[j] == '^');
  if (negated) ++j;
  bool found = false;
  bool first = true;
  while (true) {
    if (j >= p.size()) return npos;
    if (p[j] == ']' && !first) break;
    first = false;
    if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      std::size_t close = p.find(":]", j + 2);
      if (close != npos) {
        bool known = false;
        if (named_class(p.substr(j + 2, close - j - 2), c, known)) found = true;
        if (!known) return npos;
        j = close + 2;
        continue;
      }
    }
    auto read_char = [&](std::size_t& at, char32_t& out) {
      if (p[at] == '\\') {
        if (++at >= p.size()) return false;
      }
      std::size_t len = char_len(p, at);
      out = decode(p, at, len);
      at += len;
      return true;
    };
    char32_t lo = 0;
    if (!read_char(j, lo)) return npos;
    char32_t hi = lo;
    if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
      ++j;
      if (!read_char(j, hi)) return npos;
    }
    if (lo <= c && c <= hi) found = true;
  }
  matched = found != negated;
  return j + 1;
}

// One component against a glob piece; '*' and '?' never meet a '/', as a
// component holds none.
bool glob_match(std::string_view p, std::string_view t) {
  std::size_t pi = 0, ti = 0, star_p = npos, star_t = 0;
  while (true) {
    if (pi < p.size()) {
      char c = p[pi];
      if (c == '*') {
        while (pi < p.size() && p[pi] == '*') ++pi;
        star_p = pi;
        star_t = ti;
        continue;
      }
      if (ti < t.size()) {
        std::size_t tl = char_len(t, ti);
        if (c == '?') {
          ++pi;
          ti += tl;
          continue;
        }
        if (c == '[') {
          bool in = false;
          std::size_t end = scan_class(p, pi, decode(t, ti, tl), in);
          if (end == npos) return false;
          if (in) {
            pi = end;
            ti += tl;
            continue;
          }
        } else {
          std::size_t pl = 1;
          if (c == '\\') {
            if (pi + 1 >= p.size()) return false;
            c = p[pi + 1];
            pl = 2;
          }
          if (t[ti] == c) {
            pi += pl;
            ++ti;
            continue;
          }
        }
      }
    } else if (ti == t.size()) {
      return true;
    }
    if (star_p == npos || star_t >= t.size()) return false;
    star_t += char_len(t, star_t);
    ti = star_t;
    pi = star_p;
  }
}

bool segment_match(const Segment& s, std::string_view name) {
  switch (s.kind) {
    case Segment::Kind::literal: return name == s.text;
    case Segment::Kind::suffix: return name.ends_with(s.text);
    case Segment::Kind::glob: return glob_match(s.text, name);
    case Segment::Kind::any_dirs: return true;
  }
  return false;
}

// Whether segs[si..] match comps[ci..]. Each pair (si, ci) is worked out once
// and kept in `memo` (-1 unknown, 0 no, 1 yes): without it a line of many "**"
// would try every way of sharing the components among them, a number that
// grows as a power of the path's depth.
bool segments_match(const std::vector<Segment>& segs, std::size_t si, std::span<const std::string> comps,
                    std::size_t ci, std::vector<signed char>& memo) {
  if (si == segs.size()) return ci == comps.size();
  signed char& known = memo[si * (comps.size() + 1) + ci];
  if (known >= 0) return known == 1;
  bool hit = false;
  if (segs[si].kind == Segment::Kind::any_dirs) {
    if (si + 1 == segs.size()) {
      hit = ci < comps.size();  // "a/**": something inside a
    } else {
      for (std::size_t k = ci; k <= comps.size() && !hit; ++k) hit = segments_match(segs, si + 1, comps, k, memo);
    }
  } else if (ci < comps.size()) {
    hit = segment_match(segs[si], comps[ci]) && segments_match(segs, si + 1, comps, ci + 1, memo);
  }
  known = hit ? 1 : 0;
  return hit;
}

bool segments_match(const std::vector<Segment>& segs, std::span<const std::string> comps) {
  std::vector<signed char> memo(segs.size() * (comps.size() + 1), -1);
  return segments_match(segs, 0, comps, 0, memo);
}

// False for a piece that cannot be read: an unclosed class or a lone trailing '\'.
bool glob_is_valid(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    } else if (p[i] == '[') {
      bool ignored = false;
      std::size_t end = scan_class(p, i, 0, ignored);
      if (end == npos) return false;
      i = end - 1;
    }
  }
  return true;
}

Segment classify(std::string piece) {
  if (piece == "**") return {Segment::Kind::any_dirs, {}};
  bool special = piece.find_first_of("*?[") != std::string::npos;
  if (!special) {
    // Only escapes (if any): the unescaped text is compared as it is.
    std::string plain;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      if (piece[i] == '\\') ++i;
      if (i < piece.size()) plain += piece[i];
    }
    return {Segment::Kind::literal, std::move(plain)};
  }
  if (piece.size() > 1 && piece[0] == '*' && piece.find_first_of("*?[\\", 1) == std::string::npos)
    return {Segment::Kind::suffix, piece.substr(1)};
  return {Segment::Kind::glob, std::move(piece)};
}

// Drops trailing spaces that no backslash protects.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t keep = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
      keep = i + 1;
    } else if (line[i] != ' ') {
      keep = i + 1;
    }
  }
  return line.substr(0, keep);
}

enum class LineOutcome { rule, skipped, fault };

LineOutcome parse_line(std::string_view line, Rule& rule) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return LineOutcome::skipped;
  line = trim_trailing_spaces(line);
  if (line.empty()) return LineOutcome::skipped;
  if (line.front() == '!') {
    rule.negated = true;
    line.remove_prefix(1);
  }
  if (line.ends_with('/') && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
    rule.dir_only = true;
    line.remove_suffix(1);
  }
  bool anchored = false;
  if (line.starts_with('/')) {
    anchored = true;
    line.remove_prefix(1);
  }
  if (line.empty()) return LineOutcome::skipped;

  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      pieces.back() += line[i];
      pieces.back() += line[++i];
    } else if (line[i] == '/') {
      anchored = true;
      pieces.emplace_back();
    } else {
      pieces.back() += line[i];
    }
  }
  for (auto& piece : pieces) {
    if (piece.empty()) continue;  // "a//b" reads as "a/b"
    if (!glob_is_valid(piece)) return LineOutcome::fault;
    rule.segments.push_back(classify(std::move(piece)));
  }
  if (rule.segments.empty()) return LineOutcome::skipped;
  rule.name_only = !anchored && rule.segments.size() == 1 && rule.segments[0].kind != Segment::Kind::any_dirs;
  return LineOutcome::rule;
}

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == npos ? std::string_view() : text.substr(nl + 1);
    Rule rule;
    switch (parse_line(line, rule)) {
      case LineOutcome::rule: out.rules_.push_back(std::move(rule)); break;
      case LineOutcome::fault: ++out.faults_; break;
      case LineOutcome::skipped: break;
    }
  }
  return out;
}

Match IgnoreRules::match(std::span<const std::string> components, bool is_dir) const {
  if (components.empty()) return Match::none;
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const Rule& rule = *it;
    if (rule.dir_only && !is_dir) continue;
    bool hit = rule.name_only ? segment_match(rule.segments[0], components.back())
                              : segments_match(rule.segments, components);
    if (hit) return rule.negated ? Match::allow : Match::ignore;
  }
  return Match::none;
}

Match IgnoreRules::match(std::string_view relative, bool is_dir) const {
  std::vector<std::string> components;
  while (!relative.empty()) {
    std::size_t slash = relative.find('/');
    if (slash != 0) components.emplace_back(relative.substr(0, slash));
    if (slash == npos) break;
    relative.remove_prefix(slash + 1);
  }
  return match(components, is_dir);
}

}  // namespace relay::plugins::filesystem::walk
