// The record `serve` leaves beside the settings file, as the real program
// writes it: once it listens, and never through what is planted beside it.
#include "cli/serve_record.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/run_binary.hpp"
#include "support/files.hpp"
#include "support/relay_server.hpp"
#include "support/temp_dir.hpp"

namespace relay::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kRestartHint = "quorvane-relay serve is running; restart it to apply this change.\n";

// Settings whose own address answers nothing: only the record finds a serve.
config::Config quiet() {
  config::Config c;
  c.server.port = free_port();
  return c;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The record at `path` when it is a private regular file, else null.
nlohmann::json private_record(const fs::path& path) {
  if (fs::symlink_status(path).type() != fs::file_type::regular || mode_of(path) != 0600) return nullptr;
  return nlohmann::json::parse(slurp(path), nullptr, false);
}

nlohmann::json record_of(RelayServer& server) {
  return {{"pid", server.process().pid()}, {"host", "127.0.0.1"}, {"port", server.port()}};
}

// Serves that start beside a running one on its port, all at once, and fail
// to bind: the running one's record stays, so a change still asks for a restart.
TEST(ServeRecordTest, ServesThatCannotBindLeaveTheRunningOnesRecord) {
  auto started = RelayServer::start({.config = quiet()});
  ASSERT_TRUE(started) << started.error().report();
  RelayServer& running = **started;
  const fs::path record = cli::serve::record_path(running.home().config_file());
  ASSERT_EQ(private_record(record), record_of(running));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<RelayProcess>> failing;
    for (int i = 0; i < 5; ++i)
      failing.push_back(RelayProcess::spawn({"serve", "--port", std::to_string(running.port())}, running.home().env()));
    for (auto& serve : failing) {
      EXPECT_EQ(serve->wait_exit(60s), 1);
      EXPECT_NE(serve->err().find("Address already in use"), std::string::npos) << serve->err();
    }
    EXPECT_EQ(private_record(record), record_of(running));
    auto changed = run_relay({"config", "set", "audio.max_concurrent_clips", std::to_string(round + 2)},
                             running.home().env());
    EXPECT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(changed.err, kRestartHint);
  }
}

// A link or a FIFO at the temporary name `serve` once used, planted by the
// process that then becomes `serve` (so the name carries its id): `serve`
// answers, writes its record, and leaves the link's target as it was.
TEST(ServeRecordTest, WhatIsPlantedAtItsTemporaryNameIsNeitherFollowedNorWaitedOn) {
  TempDir outside;
  const fs::path users_file = outside / "notes.txt";
  std::ofstream(users_file) << "the user's own\n";
  fs::permissions(users_file, fs::perms(0644));
  struct Case {
    const char* what;
    const char* plant;  // shell words run with $at set to the name
    fs::file_type type;
  };
  const Case cases[] = {
      {"a link to a file of the user's", "ln -s \"$PLANT_TARGET\" \"$at\"", fs::file_type::symlink},
      {"a FIFO no one reads", "mkfifo \"$at\"", fs::file_type::fifo},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string script = std::string("at=\"$XDG_CONFIG_HOME/quorvane-relay/serve.json.$$.tmp\"; ") + k.plant +
                               "; exec \"$0\" \"$@\"";
    auto started = RelayServer::start({.config = quiet(),
                                       .env = {{"PLANT_TARGET", users_file.string()}},
                                       .ready_limit = 10s,
                                       .launcher = {"/bin/sh", "-c", script}});
    ASSERT_TRUE(started) << started.error().report();
    RelayServer& server = **started;
    const fs::path planted =
        server.home().config_dir() / ("serve.json." + std::to_string(server.process().pid()) + ".tmp");
    EXPECT_EQ(fs::symlink_status(planted).type(), k.type);
    EXPECT_EQ(slurp(users_file), "the user's own\n");
    EXPECT_EQ(mode_of(users_file), 0644u);
    EXPECT_EQ(private_record(cli::serve::record_path(server.home().config_file())), record_of(server));
  }
}

}  // namespace
}  // namespace relay::testing
