// Shell runs through the real server while another program keeps swapping
// the run's folder with a link to a folder outside the mount: every run
// either fails with the guard's answer or runs inside the mount, and the
// outside folder never gains a file.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/relay_server.hpp"
#include "support/swapper.hpp"
#include "support/temp_dir.hpp"

namespace relay::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(ShellSwapRace, ARunEntersTheFolderTheGuardResolvedNeverALinkSwappedInForIt) {
  const std::pair<std::string, Env> modes[] = {
      {"the kernel's walk", {}},
      {"the walk by hand", {{"QUORVANE_RELAY_TEST_NO_OPENAT2", "1"}}},
  };
  constexpr int kWorkers = 4;
  constexpr int kRunsEach = 12;
  for (const auto& [label, env] : modes) {
    TempDir base;
    const fs::path work = base / "work", out = base / "out";
    fs::create_directories(work / "x");
    fs::create_directories(out);
    fs::create_directory_symlink(out, work / "swap");
    const std::string inside = fs::canonical(work).string() + "/";

    config::Config c;
    c.shell.enabled = true;
    c.filesystem.mounts = {{"work", work, false}};
    auto server = RelayServer::start(ServeOptions{.config = c, .env = env});
    ASSERT_TRUE(server) << server.error().message();
    auto creds = bind_new_key((*server)->home());
    ASSERT_TRUE(creds) << creds.error().message();
    auto run = [](int worker, int i) {
      return SignedCall{.method = "POST", .target = "/api/shell/work/run",
                        .body = R"({"path": "x", "command": "pwd -P; : > made-$$"})",
                        .nonce = "run-" + std::to_string(worker) + "-" + std::to_string(i),
                        .headers = {"Content-Type: application/json"}};
    };

    std::atomic<int> ran_inside{0}, refused{0};
    std::vector<std::string> faults;
    std::mutex faults_mutex;
    {
      Swapper swapper(work / "x", work / "swap");
      std::vector<std::thread> workers;
      for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
          for (int i = 0; i < kRunsEach; ++i) {
            auto reply = signed_once(**server, *creds, run(w, i));
            std::lock_guard lock(faults_mutex);
            if (!reply) {
              faults.push_back(reply.error().message());
              continue;
            }
            const HttpReply& r = *reply;
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            if (r.status == 200 && body.is_object() && body["stdout"].is_string() &&
                body["stdout"].get<std::string>().rfind(inside, 0) == 0) {
              ++ran_inside;
            } else if ((r.status == 400 || r.status == 404) && body.is_object() && body.contains("error")) {
              ++refused;
            } else {
              faults.push_back(std::to_string(r.status) + " " + r.body);
            }
          }
        });
      }
      for (auto& t : workers) t.join();
      EXPECT_GT(swapper.stop(), 100) << label;
    }
    EXPECT_TRUE(faults.empty()) << label << ": " << faults.size() << " runs, first: " << faults.front();
    EXPECT_EQ(ran_inside + refused, kWorkers * kRunsEach) << label;
    EXPECT_GT(ran_inside.load(), 0) << label;  // the folder was reached as a folder too
    EXPECT_TRUE(entries(out).empty()) << label << ": " << entries(out).front();
  }
}

}  // namespace
}  // namespace relay::testing
