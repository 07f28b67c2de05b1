// Filesystem plugin speed: the ignore-aware walk of a generated tree of about
// 50 000 files (a git repository with nested .gitignore and .ignore files),
// the capped and sorted list of it, and an 8 MiB read, each timed beside
// `find` and `cat` on the same files in the same run.
//
// Prints one line per case with the best of several rounds and the ratio to
// the system tool (run through /bin/sh, as the reference always was); a case
// and its tool run in turn, a round of each, so both see the same load.
// --profile=walk|meta|read64 makes the tree, then repeats that one case for
// ten seconds and prints nothing else: a target for perf or strace -p.
// Other arguments are accepted and ignored (make bench passes some).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "config/model.hpp"
#include "load/goals.hpp"
#include "load/timing.hpp"
#include "plugins/filesystem/entry.hpp"
#include "plugins/filesystem/read_ops.hpp"
#include "plugins/filesystem/walk/walker.hpp"

namespace {

namespace fs = std::filesystem;
namespace rfs = relay::plugins::filesystem;
using Clock = std::chrono::steady_clock;
using relay::bench::record_goal;

constexpr int kRounds = 5;

void write(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// 25 areas x 20 folders x 100 files, plus ignored build folders and logs.
std::size_t make_tree(const fs::path& root) {
  std::size_t files = 0;
  fs::create_directories(root / ".git" / "info");
  write(root / ".git" / "info" / "exclude", "*.bak\n");
  write(root / ".gitignore", "*.log\nbuild/\n/tmp/\n# generated\n**/cache/**\n");
  for (int a = 0; a < 25; ++a) {
    fs::path area = root / fmt::format("area{:02}", a);
    fs::create_directories(area / "build");
    write(area / ".ignore", "skip_*\n!skip_keep.txt\n");
    for (int i = 0; i < 20; ++i) write(area / "build" / fmt::format("out{}.o", i), "o");
    for (int d = 0; d < 20; ++d) {
      fs::path dir = area / fmt::format("dir{:02}", d);
      fs::create_directories(dir / "nested");
      if (d % 4 == 0) write(dir / ".gitignore", "!keep.log\n[0-9]*.tmp\n");
      for (int f = 0; f < 92; ++f) write(dir / fmt::format("file{:03}.txt", f), "x");
      for (int f = 0; f < 4; ++f) write(dir / "nested" / fmt::format("n{}.c", f), "c");
      write(dir / "keep.log", "l");
      write(dir / "skip_me.txt", "s");
      write(dir / "skip_keep.txt", "k");
      write(dir / "old.bak", "b");
      files += 100;
    }
  }
  return files;
}

double best_of(const std::function<void()>& run) { return relay::bench::best_of_ms(kRounds, run); }

void row(std::string_view name, double ms, double tool_ms, std::string_view tool) {
  std::printf("%-44s %9.1f ms   %-22s %8.1f ms   ratio %5.2f\n", std::string(name).c_str(), ms,
              std::string(tool).c_str(), tool_ms, ms / tool_ms);
}

}  // namespace

int main(int argc, char** argv) {
  std::string profile;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--profile=")) profile = argv[i] + 10;
  std::string pattern = (fs::temp_directory_path() / "relay-bench-fs-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path base = pattern;
  const fs::path root = base / "repo";

  auto made = Clock::now();
  std::size_t files = make_tree(root);
  std::printf("tree: %zu files made in %.1f s\n", files,
              std::chrono::duration<double>(Clock::now() - made).count());

  relay::config::Config config;
  config.filesystem.mounts = {{"repo", root, false}};
  rfs::walk::WalkOptions options;
  options.global_excludes = fs::path();

  if (!profile.empty()) {
    const fs::path big = root / "big.txt";
    write(big, std::string(8 * 1024 * 1024, 'a'));
    const rfs::ReadRequest b64{"big.txt", rfs::FileEncoding::base64, rfs::kMaxReadLimit};
    std::size_t runs = 0;
    for (const auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until; ++runs) {
      if (profile == "walk") {
        (void)rfs::walk::walk(root, options, [](const rfs::walk::WalkEntry&) { return true; });
      } else if (profile == "meta") {
        (void)rfs::walk::walk(root, options, [&](const rfs::walk::WalkEntry& e) {
          return rfs::entry_meta(root, e.path, false).has_value();
        });
      } else if (profile == "read64") {
        (void)rfs::read_operation(config, "repo", b64);
      } else {
        std::fprintf(stderr, "unknown case %s\n", profile.c_str());
        break;
      }
    }
    std::printf("%s: %zu runs\n", profile.c_str(), runs);
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
  }

  // Each case runs in turn with its reference, a round of each, so both see the same load.
  const std::string find_cmd = fmt::format("find '{}' > /dev/null", root.native());
  const std::string find_stat_cmd = fmt::format("find '{}' -printf '%s %T@\\n' > /dev/null", root.native());
  auto shell = [](const std::string& command) {
    return [&command] {
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", command.c_str());
    };
  };
  std::size_t walked = 0;
  const auto walk_times = relay::bench::best_of_pair_ms(
      kRounds,
      [&] {
        walked = 0;
        auto ok = rfs::walk::walk(root, options, [&](const rfs::walk::WalkEntry&) { return ++walked > 0; });
        if (!ok) std::fprintf(stderr, "walk failed: %s\n", ok.error().message().c_str());
      },
      shell(find_cmd));
  const double walk_ms = walk_times.first, find_ms = walk_times.second;
  const auto meta_times = relay::bench::best_of_pair_ms(
      kRounds,
      [&] {
        auto ok = rfs::walk::walk(root, options, [&](const rfs::walk::WalkEntry& e) {
          auto meta = rfs::entry_meta(root, e.path, false);
          return meta.has_value();
        });
        if (!ok) std::fprintf(stderr, "walk failed\n");
      },
      shell(find_stat_cmd));
  const double meta_ms = meta_times.first, find_stat_ms = meta_times.second;
  std::size_t listed = 0;
  double list_ms = best_of([&] {
    auto r = rfs::list_operation(config, "repo", {"", true, false});
    listed = r ? r->entries.size() : 0;
  });
  std::size_t find_count = 0;
  if (FILE* p = ::popen(fmt::format("find '{}' | wc -l", root.native()).c_str(), "r")) {
    if (std::fscanf(p, "%zu", &find_count) != 1) find_count = 0;
    ::pclose(p);
  }

  std::printf("entries: walk yields %zu of the %zu that find sees; list keeps %zu\n", walked, find_count, listed);
  row("walk, ignore files honoured", walk_ms, find_ms, "find");
  row("walk + entry metadata for every entry", meta_ms, find_stat_ms, "find -printf size,mtime");
  row("list recursive (10000 cap, sorted)", list_ms, find_stat_ms, "find -printf size,mtime");

  const fs::path big = root / "big.txt";
  write(big, std::string(8 * 1024 * 1024, 'a'));
  relay::plugins::filesystem::ReadRequest utf8{"big.txt", std::nullopt, rfs::kMaxReadLimit};
  relay::plugins::filesystem::ReadRequest b64{"big.txt", rfs::FileEncoding::base64, rfs::kMaxReadLimit};
  const std::string cat_cmd = fmt::format("cat '{}' > /dev/null", big.native());
  const auto read_times = relay::bench::best_of_pair_ms(
      kRounds,
      [&] {
        auto r = rfs::read_operation(config, "repo", utf8);
        if (!r || r->bytes_read != rfs::kMaxReadLimit) std::fprintf(stderr, "read failed\n");
      },
      shell(cat_cmd));
  const auto read64_times = relay::bench::best_of_pair_ms(
      kRounds,
      [&] {
        auto r = rfs::read_operation(config, "repo", b64);
        if (!r) std::fprintf(stderr, "read failed\n");
      },
      shell(cat_cmd));
  const double read_ms = read_times.first, read64_ms = read64_times.first;
  const double cat_ms = read64_times.second;  // the reference of the goal below
  row("read 8 MiB as utf8", read_ms, read_times.second, "cat");
  row("read 8 MiB as base64", read64_ms, cat_ms, "cat");

  record_goal("walk", fmt::format("{:.2f} x ({:.1f} / {:.1f} ms)", walk_ms / find_ms, walk_ms, find_ms), "<= 1.5 x",
              walk_ms <= 1.5 * find_ms);
  record_goal("read_base64", fmt::format("{:.2f} x ({:.1f} / {:.1f} ms)", read64_ms / cat_ms, read64_ms, cat_ms),
              "<= 1.5 x", read64_ms <= 1.5 * cat_ms);

  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
