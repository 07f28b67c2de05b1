#include "plugins/filesystem/grep_literals.hpp"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <numeric>

namespace relay::plugins::filesystem {

namespace {

constexpr std::size_t kMaxNeedles = 4;
// Shorter strings of the prefilter are taken as matching anywhere.
constexpr int kMinAtomLength = 2;
// Above this summed chance per text position of a needle's first two bytes,
// the scan would stop too often to beat the engine's own search.
constexpr double kMaxHitRate = 0.02;

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A rough share of a byte in source code and prose, letter case folded.
double frequency(char c) {
  static constexpr std::array<double, 26> letters = {
      .080, .015, .035, .040, .110, .020, .020, .050, .070, .002, .008, .040, .025,  // a-m
      .070, .075, .020, .002, .060, .060, .085, .030, .010, .015, .003, .015, .001,  // n-z
  };
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (c >= 'a' && c <= 'z') return letters[static_cast<std::size_t>(c - 'a')];
  if (c == ' ') return .150;
  if (c == '\t') return .020;
  if (c >= '0' && c <= '9') return .008;
  if (c == '_' || c == '.' || c == ',' || c == ';' || c == '(' || c == ')') return .010;
  return .004;
}

// Whether the lowered string `needle` starts at `p`: other bytes compare
// exactly, letters also in upper case.
bool whole_at(const std::string& needle, const unsigned char* p) {
  for (std::size_t i = 0; i < needle.size(); ++i) {
    const auto c = p[i];
    const auto want = static_cast<unsigned char>(needle[i]);
    if (c != want && !(ascii_letter(static_cast<char>(want)) && (c | 0x20) == want)) return false;
  }
  return true;
}

struct Run {
  std::string text;
  std::size_t a = 0, b = 0;
  double hit_rate = 1;  // chance per position that bytes a and b both fit
};

// The two bytes of `text` to test first: the rarest, and the rarest other one
// not next to it (neighbours often come together, as "dl" in "handle").
Run paired(std::string text) {
  std::vector<std::size_t> order(text.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return frequency(text[x]) < frequency(text[y]); });
  std::size_t second = order[1];
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (order[k] + 1 < order[0] || order[k] > order[0] + 1) {
      second = order[k];
      break;
    }
  }
  Run run;
  run.a = std::min(order[0], second);
  run.b = std::max(order[0], second);
  run.hit_rate = frequency(text[run.a]) * frequency(text[run.b]);
  run.text = std::move(text);
  return run;
}

// The best run of the lowered `atom` that raw text can be scanned for: ASCII
// without "k" and "s", at least two bytes; none when it has no such run.
std::optional<Run> scannable_run(std::string_view atom) {
  std::optional<Run> best;
  std::size_t i = 0;
  while (i < atom.size()) {
    auto usable = [](char c) {
      return static_cast<unsigned char>(c) < 0x80 && c != 'k' && c != 's' && c != 'K' && c != 'S';
    };
    std::size_t end = i;
    while (end < atom.size() && usable(atom[end])) ++end;
    if (end - i >= 2) {
      std::string text(atom.substr(i, end - i));
      for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      Run run = paired(std::move(text));
      if (!best || run.hit_rate < best->hit_rate) best = std::move(run);
    }
    i = end + 1;
  }
  return best;
}

}  // namespace

std::optional<GrepLiterals> GrepLiterals::of_pattern(std::string_view pattern, bool case_sensitive) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(case_sensitive);
  re2::FilteredRE2 prefilter(kMinAtomLength);
  int id = 0;
  if (prefilter.Add(re2::StringPiece(pattern.data(), pattern.size()), options, &id) != RE2::NoError)
    return std::nullopt;
  std::vector<std::string> atoms;
  prefilter.Compile(&atoms);
  if (atoms.empty()) return std::nullopt;

  // Whether a text holding just the atoms marked present could still match.
  std::vector<bool> present(atoms.size(), true);
  auto could_match = [&] {
    std::vector<int> found, passed;
    for (std::size_t i = 0; i < atoms.size(); ++i)
      if (present[i]) found.push_back(static_cast<int>(i));
    prefilter.AllPotentials(found, &passed);
    return !passed.empty();
  };
  // Start from every atom that has a scannable run: when a text without any
  // of them cannot match, they are a set of which every match holds one.
  // Then drop the commonest while that stays true.
  std::vector<std::optional<Run>> runs(atoms.size());
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    runs[i] = scannable_run(atoms[i]);
    if (runs[i]) {
      present[i] = false;
      chosen.push_back(i);
    }
  }
  if (chosen.empty() || could_match()) return std::nullopt;
  std::stable_sort(chosen.begin(), chosen.end(),
                   [&](std::size_t x, std::size_t y) { return runs[x]->hit_rate > runs[y]->hit_rate; });
  std::vector<std::size_t> kept;
  for (std::size_t i : chosen) {
    present[i] = true;
    if (could_match()) {  // needed after all
      present[i] = false;
      kept.push_back(i);
    }
  }

  GrepLiterals out;
  double hit_rate = 0;
  for (std::size_t i : kept) {
    const Run& run = *runs[i];
    if (std::ranges::any_of(out.needles_, [&](const Needle& n) { return n.text == run.text; })) continue;
    hit_rate += run.hit_rate;
    out.needles_.push_back({run.text, run.a, run.b, static_cast<unsigned char>(ascii_letter(run.text[run.a]) ? 0x20 : 0),
                            static_cast<unsigned char>(ascii_letter(run.text[run.b]) ? 0x20 : 0)});
  }
  if (out.needles_.size() > kMaxNeedles || hit_rate > kMaxHitRate) return std::nullopt;
  return out;
}

std::vector<std::string> GrepLiterals::literals() const {
  std::vector<std::string> out;
  for (const auto& n : needles_) out.push_back(n.text);
  return out;
}

std::size_t GrepLiterals::find(std::string_view text, std::size_t from) const {
  switch (needles_.size()) {
    case 1:
      return scan<1>(text, from);
    case 2:
      return scan<2>(text, from);
    case 3:
      return scan<3>(text, from);
    default:
      return scan<kMaxNeedles>(text, from);
  }
}

// The test of the first two bytes of every needle runs over 64 positions at
// once, in a loop the compiler vectorises; only a stretch where one fits is
// then looked at position by position.
template <std::size_t N>
std::size_t GrepLiterals::scan(std::string_view text, std::size_t from) const {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::array<std::size_t, N> a{}, b{};
  std::array<unsigned char, N> ca{}, cb{}, fa{}, fb{};
  std::size_t reach = 0;  // the longest needle
  for (std::size_t k = 0; k < N; ++k) {
    const Needle& needle = needles_[k];
    a[k] = needle.a;
    b[k] = needle.b;
    ca[k] = static_cast<unsigned char>(needle.text[needle.a]);
    cb[k] = static_cast<unsigned char>(needle.text[needle.b]);
    fa[k] = needle.fold_a;
    fb[k] = needle.fold_b;
    reach = std::max(reach, needle.text.size());
  }
  auto any_at = [&](std::size_t i) {
    for (std::size_t k = 0; k < N; ++k)
      if (i + needles_[k].text.size() <= n && whole_at(needles_[k].text, p + i)) return true;
    return false;
  };
  constexpr std::size_t kStep = 64;
  std::size_t i = from;
  for (; i + kStep + reach <= n; i += kStep) {
    unsigned char hit = 0;
    for (std::size_t k = 0; k < N; ++k) {
      const unsigned char* pa = p + i + a[k];
      const unsigned char* pb = p + i + b[k];
      const unsigned char wa = ca[k], wb = cb[k], ga = fa[k], gb = fb[k];
      for (std::size_t j = 0; j < kStep; ++j)
        hit |= static_cast<unsigned char>(((pa[j] | ga) == wa) & ((pb[j] | gb) == wb));
    }
    if (!hit) continue;
    for (std::size_t j = 0; j < kStep; ++j)
      if (any_at(i + j)) return i + j;
  }
  for (; i < n; ++i)
    if (any_at(i)) return i;
  return std::string_view::npos;
}

}  // namespace relay::plugins::filesystem
