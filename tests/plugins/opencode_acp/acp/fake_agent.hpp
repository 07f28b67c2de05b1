#pragma once
// The fake coding agent (tests/peers/fake_acp_agent.py) as the relay runs it:
// its scenario file and transcript, a mount with the session's directory, the
// agent linked under a command name, and the process checks of these tests.

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugins/filesystem/path_guard.hpp"
#include "support/peer_process.hpp"
#include "support/process_groups.hpp"
#include "support/temp_dir.hpp"

namespace relay::testing::acp {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline std::string agent_script() { return peer_script("fake_acp_agent.py"); }

// Sets (or, with none, unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs every limit of the runtime at `ms` milliseconds per second.
inline ScopedEnv short_limits(int ms = 50) {
  return ScopedEnv("QUORVANE_RELAY_TEST_ACP_SECOND_MS", std::to_string(ms));
}

// A test folder with a mount "work" (its root `root()`) holding the directory "project".
class AgentFolder {
 public:
  AgentFolder() {
    fs::create_directories(dir_ / "mount" / "project");
    transcript_ = dir_ / "transcript.jsonl";
  }

  const TempDir& dir() const { return dir_; }
  fs::path root() const { return fs::canonical(dir_ / "mount"); }
  const fs::path& transcript_path() const { return transcript_; }

  // "project" (or `relative`) inside the mount, resolved by the path guard.
  plugins::filesystem::ResolvedMountPath session_dir(std::string_view relative = "project") const {
    auto mounts = plugins::filesystem::mounts_from_config({{"work", dir_ / "mount", false}});
    EXPECT_TRUE(mounts) << mounts.error().message();
    auto resolved = plugins::filesystem::resolve_existing(mounts->front(), relative, true);
    EXPECT_TRUE(resolved) << resolved.error().message;
    return *resolved;
  }

  // Writes the scenario with this folder's transcript; its path (an argument ending in ".json").
  std::string scenario(Json scenario) const {
    scenario["transcript"] = transcript_.string();
    const fs::path path = dir_ / "scenario.json";
    std::ofstream(path) << scenario.dump();
    return path.string();
  }

  // A folder "bin" holding the agent under `name`; its path.
  fs::path link_agent(const std::string& name) const {
    fs::create_directories(dir_ / "bin");
    fs::create_symlink(agent_script(), dir_ / "bin" / name);
    return dir_ / "bin";
  }

  std::vector<Json> transcript() const {
    std::vector<Json> entries;
    std::ifstream in(transcript_);
    for (std::string line; std::getline(in, line);) entries.push_back(Json::parse(line));
    return entries;
  }
  // The start entry of the transcript (waiting at most 10 s for it).
  Json started() const {
    for (int i = 0; i < 1000; ++i) {
      auto entries = transcript();
      if (!entries.empty() && entries.front()["kind"] == "start") return entries.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Json();
  }
  // The lines the agent received, in order.
  std::vector<std::string> received() const {
    std::vector<std::string> lines;
    for (const auto& e : transcript())
      if (e["kind"] == "recv") lines.push_back(e["line"]);
    return lines;
  }
  // The pids of the grandchildren the agent spawned.
  std::vector<pid_t> spawned() const {
    std::vector<pid_t> pids;
    for (const auto& e : transcript())
      if (e["kind"] == "note" && e["what"] == "spawned") pids.push_back(e["pid"].get<pid_t>());
    return pids;
  }

 private:
  TempDir dir_;
  fs::path transcript_;
};

// True while `pid` is a live (not zombie) process.
inline bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// Kills the grandchildren a test left outside the agent's group.
struct KillOnExit {
  std::vector<pid_t> pids;
  ~KillOnExit() {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
  }
};

}  // namespace relay::testing::acp
