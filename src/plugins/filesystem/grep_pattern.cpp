#include "plugins/filesystem/grep_pattern.hpp"

#include "plugins/filesystem/grep_literals.hpp"

#include <re2/re2.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace relay::plugins::filesystem {

namespace {

struct Range {
  char32_t lo, hi;
};

constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr std::string_view kWordClass = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";

// The White_Space property.
constexpr Range kSpaceRanges[] = {{0x09, 0x0D}, {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},
                                  {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F},
                                  {0x205F, 0x205F}, {0x3000, 0x3000}};

std::string class_items(const std::vector<Range>& ranges) {
  std::string out;
  for (const auto& r : ranges) {
    out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(r.lo));
    if (r.hi != r.lo) out += fmt::format("-\\x{{{:X}}}", static_cast<std::uint32_t>(r.hi));
  }
  return out;
}

// The code points of [0, kMaxCodePoint] outside the sorted, disjoint `ranges`.
std::vector<Range> complement(const std::vector<Range>& ranges) {
  std::vector<Range> out;
  char32_t next = 0;
  for (const auto& r : ranges) {
    if (r.lo > next) out.push_back({next, r.lo - 1});
    next = r.hi + 1;
  }
  if (next <= kMaxCodePoint) out.push_back({next, kMaxCodePoint});
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The code point whose encoding starts at `s[0]` (well-formed by construction).
char32_t decode_at(const char* s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  auto cont = [&](int i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  if (b0 < 0x80) return b0;
  if (b0 < 0xE0) return (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
  if (b0 < 0xF0) return (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  return (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}

// The code points outside the word class, as explicit ranges: a bracket
// cannot hold a negated union of named classes, so `[^\W_]` needs them. The
// ranges come from the engine's own tables, read once: every scalar value in
// order, searched for runs of word characters.
const std::string& non_word_items() {
  static const std::string items = [] {
    std::string all;
    all.reserve(4 * (kMaxCodePoint + 1));
    for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      append_utf8(all, c);
    }
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 run(fmt::format("[{}]+", kWordClass), options);
    std::vector<Range> word;
    re2::StringPiece text(all), found;
    std::size_t pos = 0;
    while (pos < all.size() && run.Match(text, pos, all.size(), RE2::UNANCHORED, &found, 1)) {
      const char* begin = found.data();
      const char* end = found.data() + found.size();
      const char* last = end - 1;
      while ((static_cast<unsigned char>(*last) & 0xC0) == 0x80) --last;
      word.push_back({decode_at(begin), decode_at(last)});
      pos = static_cast<std::size_t>(end - all.data());
    }
    return class_items(complement(word));
  }();
  return items;
}

std::vector<Range> space_ranges() { return {std::begin(kSpaceRanges), std::end(kSpaceRanges)}; }

// The replacement of `\<letter>` for one of d, D, w, W, s, S.
std::string shorthand(char letter, bool in_class) {
  switch (letter) {
    case 'd': return "\\p{Nd}";
    case 'D': return "\\P{Nd}";
    case 'w': return in_class ? std::string(kWordClass) : fmt::format("[{}]", kWordClass);
    case 'W': return in_class ? non_word_items() : fmt::format("[^{}]", kWordClass);
    case 's': return in_class ? class_items(space_ranges()) : fmt::format("[{}]", class_items(space_ranges()));
    default:  // 'S'
      return in_class ? class_items(complement(space_ranges())) : fmt::format("[^{}]", class_items(space_ranges()));
  }
}

struct Translated {
  std::string line;   // for single lines
  std::string block;  // for blocks of lines, in multi-line mode
  bool block_usable = true;
  bool top_level_alternation = false;  // a "|" outside every group
};

// Rewrites the pattern in one pass that knows escapes, `\Q...\E` quoting and
// brackets (with their `[:name:]` items), so an escaped backslash or a
// bracketed `$` is never taken for something else.
//
// The block form is built so that a match inside any line is also a match
// in the block: `$` and `\z` become "line end, a carriage return allowed
// before it", `\A` becomes "line start". Flags that switch multi-line mode
// and `\C` (any byte, newlines too) make it unusable.
Translated translate(std::string_view p) {
  Translated t;
  auto both = [&t](std::string_view s) {
    t.line += s;
    t.block += s;
  };
  bool in_class = false;
  bool class_start = false;  // right after "[" or "[^": a "]" is literal here
  int depth = 0;             // of groups
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) {
        both("\\");  // a trailing backslash: the engine refuses it
        ++i;
        continue;
      }
      const char e = p[i + 1];
      class_start = false;
      if (!in_class && e == 'Q') {
        std::size_t end = p.find("\\E", i + 2);
        std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        both(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      i += 2;
      if (std::string_view("dDwWsS").find(e) != std::string_view::npos) {
        both(shorthand(e, in_class));
      } else if (!in_class && e == 'A') {
        t.line += "\\A";
        t.block += "^";
      } else if (!in_class && e == 'z') {
        t.line += "\\z";
        t.block += "(?:\\r?$)";
      } else {
        if (e == 'C') t.block_usable = false;
        both(std::string{'\\', e});
      }
      continue;
    }
    if (in_class) {
      if (c == ']' && !class_start) {
        in_class = false;
        both("]");
        ++i;
        continue;
      }
      class_start = false;
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        std::size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          both(p.substr(i, end + 2 - i));
          i = end + 2;
          continue;
        }
      }
      both(std::string_view(&p[i], 1));
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      class_start = true;
      both("[");
      ++i;
      if (i < p.size() && p[i] == '^') {
        both("^");
        ++i;
      }
      continue;
    }
    if (c == '$') {
      t.line += "$";
      t.block += "(?:\\r?$)";
      ++i;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (c == '|' && depth == 0) t.top_level_alternation = true;
    if (c == '(' && i + 1 < p.size() && p[i + 1] == '?') {
      std::size_t j = i + 2;
      while (j < p.size() && std::string_view("imsU-").find(p[j]) != std::string_view::npos) {
        if (p[j] == 'm') t.block_usable = false;
        ++j;
      }
      both(p.substr(i, j - i));
      i = j;
      continue;
    }
    both(std::string_view(&p[i], 1));
    ++i;
  }
  return t;
}

RE2::Options engine_options(bool case_sensitive) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(case_sensitive);
  options.set_never_capture(true);  // only "does it match" is asked
  return options;
}

}  // namespace

std::optional<GrepPattern> GrepPattern::compile(std::string_view pattern, bool case_sensitive) {
  Translated t = translate(pattern);
  auto line = std::make_shared<const RE2>(t.line, engine_options(case_sensitive));
  if (!line->ok()) return std::nullopt;
  GrepPattern out;
  out.line_ = std::move(line);
  // Literals found by a byte scan are much faster to skip to than the
  // engine's own search of the block, which also runs over text that holds
  // none of them.
  if (auto literals = GrepLiterals::of_pattern(t.line, case_sensitive))
    out.literals_ = std::make_shared<const GrepLiterals>(std::move(*literals));
  if (!out.literals_ && t.block_usable) {
    RE2::Options options = engine_options(case_sensitive);
    options.set_never_nl(true);  // a block match never spans two lines
    auto block = std::make_shared<const RE2>("(?m)" + t.block, options);
    if (block->ok()) out.block_ = std::move(block);
  }
  return out;
}

bool GrepPattern::matches(std::string_view line) const { return RE2::PartialMatch(line, *line_); }

std::size_t GrepPattern::next_candidate(std::string_view block, std::size_t from) const {
  if (from >= block.size()) return std::string_view::npos;
  std::size_t at;
  if (literals_) {
    at = literals_->find(block, from);
    if (at == std::string_view::npos) return at;
  } else if (block_) {
    re2::StringPiece text(block.data(), block.size()), found;
    if (!block_->Match(text, from, block.size(), RE2::UNANCHORED, &found, 1)) return std::string_view::npos;
    at = static_cast<std::size_t>(found.data() - block.data());
  } else {
    return from;
  }
  const void* nl = at > from ? ::memrchr(block.data() + from, '\n', at - from) : nullptr;
  const std::size_t start = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - block.data()) + 1 : from;
  return start < block.size() ? start : std::string_view::npos;
}

}  // namespace relay::plugins::filesystem
