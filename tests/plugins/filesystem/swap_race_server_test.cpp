// Requests through the real server while another program keeps swapping a
// folder of the mount with a link that leads out of it: nothing outside is
// ever read, written, made, moved or removed, whichever way the server
// resolves paths.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/filesystem/change_support.hpp"
#include "plugins/filesystem/fs_server_support.hpp"
#include "support/swapper.hpp"

namespace relay::testing {
namespace {

namespace fs = std::filesystem;

// Every entry below `dir` (links not entered) with a description of it.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    out[it->path().lexically_relative(dir).string()] = describe(it->path());
  return out;
}

struct Op {
  std::string route;
  std::string body;
};

// The requests one worker sends in round `i`: every operation, on names
// inside the swapped folder "d".
std::vector<Op> round_of(int worker, int i) {
  const std::string tag = fmt::format("{}-{}", worker, i);
  return {
      {"read", R"({"path": "d/f.txt"})"},
      {"write", R"({"path": "d/f.txt", "content": "written", "overwrite": true})"},
      {"write", fmt::format(R"({{"path": "d/new-{}.txt", "content": "new"}})", tag)},
      {"append", R"({"path": "d/f.txt", "content": "+"})"},
      {"edit", R"({"path": "d/f.txt", "edits": [{"old_text": "written", "new_text": "edited"}]})"},
      {"list", R"({"path": "d", "recursive": true})"},
      {"grep", R"({"path": "d", "pattern": "SECRET"})"},
      {"stat", R"({"path": "d/f.txt", "follow_symlinks": true})"},
      {"mkdir", fmt::format(R"({{"path": "d/dir-{}", "create_parents": true}})", tag)},
      {"move", fmt::format(R"({{"from_path": "d/f.txt", "to_path": "moved-{}.txt"}})", tag)},
      {"delete", R"({"path": "d/doomed.txt", "missing_ok": true})"},
  };
}

struct Mode {
  std::string label;
  Env env;
};

TEST(SwapRaceServerTest, NothingOutsideTheMountIsEverReachedWhileAFolderIsSwappedForALinkOut) {
  const Mode modes[] = {
      {"the kernel's walk", {}},
      {"the walk by hand", {{"QUORVANE_RELAY_TEST_NO_OPENAT2", "1"}}},
  };
  constexpr int kWorkers = 4;
  constexpr int kRounds = 2;
  for (const auto& mode : modes) {
    TempDir base;
    const fs::path m = base / "m", out = base / "out";
    write_file(m / "d" / "f.txt", "inside");
    write_file(m / "d" / "doomed.txt", "doom");
    write_file(out / "f.txt", "SECRET-OUT");
    write_file(out / "doomed.txt", "SECRET-DOOM");
    write_file(out / "secret-only.txt", "SECRET-ONLY");
    fs::create_directory_symlink(out, m / "swap");
    const auto outside = snapshot(out);

    auto server = FsServer::start({{"m", m, false}}, mode.env);
    ASSERT_NE(server, nullptr) << mode.label;
    std::atomic<int> answered{0}, succeeded{0};
    std::vector<std::string> leaks;
    std::mutex leaks_mutex;
    {
      Swapper swapper(m / "d", m / "swap");
      std::vector<std::thread> workers;
      for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
          for (int i = 0; i < kRounds; ++i) {
            for (const auto& op : round_of(w, i)) {
              auto r = server->post("/api/filesystem/m/" + op.route, op.body);
              ++answered;
              if (r.status == 200) ++succeeded;
              if (r.body.find("SECRET") != std::string::npos || r.body.find("secret-only") != std::string::npos) {
                std::lock_guard lock(leaks_mutex);
                leaks.push_back(op.route + " " + op.body + " -> " + r.body);
              }
            }
          }
        });
      }
      for (auto& t : workers) t.join();
      EXPECT_GT(swapper.stop(), 1000) << mode.label;
    }
    EXPECT_TRUE(leaks.empty()) << mode.label << ": " << (leaks.empty() ? "" : leaks.front());
    EXPECT_EQ(answered.load(), kWorkers * kRounds * static_cast<int>(round_of(0, 0).size())) << mode.label;
    EXPECT_GT(succeeded.load(), 0) << mode.label;  // the folder was reached as a folder too
    // Outside: the same entries with the same content, and no temporary file.
    EXPECT_EQ(snapshot(out), outside) << mode.label;
    // Inside: nothing brought in from outside.
    for (const auto& [rel, what] : snapshot(m)) EXPECT_EQ(what.find("SECRET"), std::string::npos) << mode.label << ": " << rel;
  }
}

}  // namespace
}  // namespace relay::testing
