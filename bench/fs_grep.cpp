// Filesystem grep speed: a generated tree of about 50 000 text files and
// 0.5 GB (a git repository with nested .gitignore and .ignore files, and
// ignored folders that would match), searched through the grep operation
// beside `rg -j1` with the same settings (hidden files searched, ignore files
// honoured, letter case ignored) in the same run:
//   - full scans that find nothing: a literal, a literal and classes, no
//     literal at the start;
//   - a scan that stops at 200 matches (rg's output cut by `head`);
// and, for the pattern without a literal, the regular-expression engines
// alone on the same files (read beforehand, outside the timing): the grep's
// own matcher, and RE2 with ASCII and with Unicode word classes and with a
// larger DFA budget, to tell the engine's own speed from the rest.
//
// Prints the best of several rounds and the ratio ours/rg. Arguments are
// accepted and ignored (make bench passes some).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "config/model.hpp"
#include "load/goals.hpp"
#include "load/peak_memory.hpp"
#include "load/timing.hpp"
#include "plugins/filesystem/grep_ops.hpp"
#include "plugins/filesystem/grep_pattern.hpp"

namespace {

namespace fs = std::filesystem;
namespace rfs = relay::plugins::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
constexpr const char* kRg = "/usr/bin/rg";

void write(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A small deterministic generator, so every run searches the same text.
struct Lcg {
  std::uint64_t state;
  std::uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  }
};

// Source-like lines of about 60 bytes; now and then one with non-ASCII text.
void make_text(Lcg& rng, std::size_t bytes, std::string& out) {
  static const char* words[] = {"return", "value", "const", "struct", "index", "buffer", "length", "result",
                                "error", "config", "stream", "handle", "request", "update", "cache", "token",
                                "parse", "write", "route", "mount", "state", "event", "queue", "timer"};
  out.clear();
  out.reserve(bytes + 128);
  while (out.size() < bytes) {
    const std::uint32_t n = 4 + rng.next() % 9;
    out.append(rng.next() % 4, ' ');
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i) out += rng.next() % 5 == 0 ? "_" : " ";
      out += words[rng.next() % std::size(words)];
    }
    if (rng.next() % 50 == 0) out += " // caf\xC3\xA9 na\xC3\xAFve \xE2\x82\xAC";
    out += rng.next() % 3 == 0 ? ";\n" : "\n";
  }
}

// 25 areas x 20 folders x 100 files of about 10 KB; every 97th file holds one
// line with "needle". Ignored: build folders, *.log files, files named by the
// areas' .ignore and the folders' .gitignore, all of which hold needles too.
std::size_t make_tree(const fs::path& root, std::size_t& bytes) {
  Lcg rng{42};
  std::vector<std::string> blobs(64);
  for (auto& blob : blobs) make_text(rng, 6000 + rng.next() % 8000, blob);
  std::size_t files = 0;
  bytes = 0;
  fs::create_directories(root / ".git" / "info");
  write(root / ".git" / "info" / "exclude", "*.bak\n");
  write(root / ".gitignore", "*.log\nbuild/\n/tmp/\n# generated\n**/cache/**\n");
  const std::string needle = "    if (needle) return lookup_needle(index);\n";
  for (int a = 0; a < 25; ++a) {
    fs::path area = root / fmt::format("area{:02}", a);
    fs::create_directories(area / "build");
    write(area / ".ignore", "skip_*\n!skip_keep.txt\n");
    for (int i = 0; i < 20; ++i) write(area / "build" / fmt::format("out{}.txt", i), needle);
    for (int d = 0; d < 20; ++d) {
      fs::path dir = area / fmt::format("dir{:02}", d);
      fs::create_directories(dir / "nested");
      if (d % 4 == 0) write(dir / ".gitignore", "!keep.log\n[0-9]*.tmp\n");
      for (int f = 0; f < 96; ++f) {
        fs::path path = f < 92 ? dir / fmt::format("file{:03}.txt", f) : dir / "nested" / fmt::format("n{}.c", f);
        std::string text = blobs[rng.next() % blobs.size()];
        if (files % 97 == 0) text.insert(text.find('\n', text.size() / 2) + 1, needle);
        bytes += text.size();
        write(path, text);
        ++files;
      }
      write(dir / "1.tmp", needle);
      write(dir / "skip_me.txt", needle);
      write(dir / "old.bak", needle);
      write(dir / "run.log", needle);
      files += 4;
    }
  }
  return files;
}

double best_of(const std::function<void()>& run) { return relay::bench::best_of_ms(kRounds, run); }

std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

double shell_ms(const std::string& command) {
  return best_of([&] { (void)std::system(command.c_str()); });
}

void row(std::string_view name, double ms, double rg_ms, std::size_t ours, std::size_t theirs) {
  std::printf("%-34s ours %8.1f ms   rg -j1 %8.1f ms   ratio %5.2f   matches %zu / %zu\n",
              std::string(name).c_str(), ms, rg_ms, ms / rg_ms, ours, theirs);
}

std::size_t lines_of(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Every candidate line `pattern` finds in `text` that it also matches, as the
// grep's file search does with a whole block.
std::size_t matcher_hits(const rfs::GrepPattern& pattern, std::string_view text) {
  std::size_t hits = 0, pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pattern.next_candidate(text, pos);
    if (start == std::string_view::npos) break;
    const std::size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? text.size() - start : nl - start);
    hits += pattern.matches(line) ? 1 : 0;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return hits;
}

std::size_t re2_hits(const RE2& re, std::string_view text) {
  std::size_t hits = 0, pos = 0;
  re2::StringPiece all(text.data(), text.size()), found;
  while (pos < text.size() && re.Match(all, pos, text.size(), RE2::UNANCHORED, &found, 1)) {
    ++hits;
    const std::size_t end = static_cast<std::size_t>(found.data() - text.data()) + found.size();
    const std::size_t nl = text.find('\n', end);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return hits;
}

// Lines holding "xq" or "zq" in any letter case (every match of the pattern
// does), found with a two-byte test over 64-byte stretches that the compiler
// vectorises, then checked by RE2: what a prefilter of the pattern's leading
// class would give.
std::size_t prefiltered_hits(const RE2& re, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t hits = 0, i = 0, next_line = 0;
  auto at = [&](std::size_t k) {
    const unsigned a = p[k] | 0x20u, b = p[k + 1] | 0x20u;
    return (a == 'x' || a == 'z') && b == 'q';
  };
  while (i + 1 < n) {
    if (i + 65 <= n) {
      unsigned char any = 0;
      for (std::size_t j = 0; j < 64; ++j) {
        const unsigned a = p[i + j] | 0x20u, b = p[i + j + 1] | 0x20u;
        any |= static_cast<unsigned char>(((a == 'x') | (a == 'z')) & (b == 'q'));
      }
      if (!any) {
        i += 64;
        continue;
      }
    }
    const std::size_t stop = std::min(n - 1, i + 64);
    for (; i < stop; ++i) {
      if (i < next_line || !at(i)) continue;
      const std::size_t begin = text.rfind('\n', i) == std::string_view::npos ? 0 : text.rfind('\n', i) + 1;
      const std::size_t nl = text.find('\n', i);
      const std::size_t end = nl == std::string_view::npos ? n : nl;
      hits += RE2::PartialMatch(re2::StringPiece(text.data() + begin, end - begin), re) ? 1 : 0;
      next_line = end + 1;
    }
  }
  return hits;
}

struct Engine {
  std::string name;
  std::function<std::size_t(std::string_view)> hits;
  double ns = 0;
  std::size_t found = 0;
};

// The engines alone on the files rg searches, each file read once beforehand;
// the time of each engine summed over the files.
std::vector<Engine> engines_alone(const fs::path& root, const std::string& pattern) {
  std::vector<Engine> engines;
  auto matcher = rfs::GrepPattern::compile(pattern, false);
  if (!matcher) return engines;
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(false);
  options.set_never_capture(true);
  options.set_never_nl(true);
  const std::string unicode = "(?m)[xz]q[\\p{L}\\p{M}\\p{Nd}\\p{Pc}]*_absent";
  auto ascii_re = std::make_shared<RE2>("(?m)[xz]q\\w*_absent", options);
  auto unicode_re = std::make_shared<RE2>(unicode, options);
  RE2::Options roomy = options;
  roomy.set_max_mem(256 << 20);
  auto roomy_re = std::make_shared<RE2>(unicode, roomy);
  engines.push_back({"grep matcher (Unicode \\w, blocks)",
                     [m = *matcher](std::string_view t) { return matcher_hits(m, t); }});
  engines.push_back({"RE2, ASCII \\w, whole file", [ascii_re](std::string_view t) { return re2_hits(*ascii_re, t); }});
  engines.push_back({"RE2, Unicode \\w, whole file",
                     [unicode_re](std::string_view t) { return re2_hits(*unicode_re, t); }});
  engines.push_back({"RE2, Unicode \\w, 256 MiB DFA budget",
                     [roomy_re](std::string_view t) { return re2_hits(*roomy_re, t); }});
  engines.push_back({"two-byte prefilter [xz]q + RE2 per line",
                     [unicode_re](std::string_view t) { return prefiltered_hits(*unicode_re, t); }});

  for (const auto& e : engines)
    if (e.hits("text\n  if (Zq_absent) return;\nmore") != 1)
      std::fprintf(stderr, "%s misses a match\n", e.name.c_str());

  const std::string list = shell_output(fmt::format("{} --files -j1 --hidden --no-messages '{}'", kRg, root.native()));
  std::string text;
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t nl = list.find('\n', at);
    const std::string path = list.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? list.size() : nl + 1;
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    for (auto& e : engines) {
      const auto start = Clock::now();
      e.found += e.hits(text);
      e.ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
  }
  return engines;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "relay-bench-grep-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path base = pattern;
  const fs::path root = base / "repo";

  auto made = Clock::now();
  std::size_t bytes = 0;
  std::size_t files = make_tree(root, bytes);
  std::printf("tree: %zu files, %.0f MB of searched text, made in %.1f s\n", files, bytes / 1e6,
              std::chrono::duration<double>(Clock::now() - made).count());
  const bool have_rg = ::access(kRg, X_OK) == 0;
  if (!have_rg) std::printf("%s not found: rg columns are empty\n", kRg);

  relay::config::Config config;
  config.filesystem.mounts = {{"repo", root, false}};
  const std::string rg = fmt::format("{} -j1 --hidden --no-messages --no-heading -n -i", kRg);

  struct Case {
    std::string name;
    rfs::GrepRequest request;
    std::string rg_command;
  };
  const std::vector<Case> cases = {
      {"full scan, no match", {"", "zqxj_absent", std::nullopt, false, 0, std::nullopt},
       fmt::format("{} zqxj_absent '{}'", rg, root.native())},
      {"full scan, no match, a class", {"", "needle\\s+\\d{3}", std::nullopt, false, 0, std::nullopt},
       fmt::format("{} 'needle\\s+\\d{{3}}' '{}'", rg, root.native())},
      {"full scan, no match, no literal", {"", "[xz]q\\w*_absent", std::nullopt, false, 0, std::nullopt},
       fmt::format("{} '[xz]q\\w*_absent' '{}'", rg, root.native())},
      {"scan to 200 matches", {"", "needle", std::nullopt, false, 0, 200},
       fmt::format("{} needle '{}' | head -n 200", rg, root.native())},
  };

  // Warm the page cache and check that both find the same lines.
  (void)rfs::grep_operation(config, "repo", cases[0].request);
  auto all = rfs::grep_operation(config, "repo", {"", "needle", std::nullopt, false, 0, 1000});
  if (have_rg) {
    auto rg_all = lines_of(shell_output(fmt::format("{} needle '{}'", rg, root.native())));
    std::printf("needle lines: ours %zu (limit 1000), rg %zu\n", all ? all->matches.size() : 0, rg_all);
  }

  double no_literal_ms = 0, no_literal_rg_ms = 0;
  for (const auto& c : cases) {
    std::size_t ours = 0;
    double ms = best_of([&] {
      auto r = rfs::grep_operation(config, "repo", c.request);
      if (!r) std::fprintf(stderr, "grep failed: %s\n", r.error().message.c_str());
      ours = r ? r->matches.size() : 0;
    });
    double rg_ms = have_rg ? shell_ms(c.rg_command + " > /dev/null") : 0;
    std::size_t theirs = have_rg ? lines_of(shell_output(c.rg_command)) : 0;
    row(c.name, ms, rg_ms, ours, theirs);
    if (c.name == "full scan, no match, no literal") no_literal_ms = ms, no_literal_rg_ms = rg_ms;
  }
  std::printf("peak memory: %ld KiB\n", relay::bench::peak_rss_kib());

  if (have_rg) {
    std::printf("engines alone on the files rg searches, pattern [xz]q\\w*_absent, letter case ignored:\n");
    for (const auto& e : engines_alone(root, "[xz]q\\w*_absent"))
      std::printf("  %-38s %8.1f ms   ratio to rg -j1's whole run %5.2f   matches %zu\n", e.name.c_str(), e.ns / 1e6,
                  e.ns / 1e6 / no_literal_rg_ms, e.found);
    relay::bench::record_goal(
        "grep_no_literal",
        fmt::format("{:.2f} x ({:.1f} / {:.1f} ms)", no_literal_ms / no_literal_rg_ms, no_literal_ms, no_literal_rg_ms),
        "<= 1.5 x", no_literal_ms <= 1.5 * no_literal_rg_ms);
  }

  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
