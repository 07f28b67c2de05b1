// The built program's `config` in a real terminal (a private tmux server):
// keys go in as a user types them, the screen is read back, and the shell's
// terminal modes are compared before and after.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/config/tui/tmux_session.hpp"
#include "cli/run_binary.hpp"
#include "config/manager.hpp"
#include "support/files.hpp"
#include "support/relay_server.hpp"
#include "support/temp_dir.hpp"

namespace relay::cli::config::tui {
namespace {

using relay::testing::slurp;
using testing::shell_quote;
using testing::TmuxSession;
using testing::wait_for_file;

// Wide enough for the header with a temporary folder's long path.
constexpr int kWidth = 160, kHeight = 30;

class RealTerminalTest : public ::testing::Test {
 protected:
  // A script that keeps the pane's terminal modes before and after `config`,
  // its pid, its standard error and its exit status in files beside it.
  std::filesystem::path script(const std::string& environment = "") {
    const auto path = dir_ / "run.sh";
    std::ofstream(path) << "cd " << shell_quote(dir_.path().string()) << "\n"
                        << "export HOME=" << shell_quote(home().string()) << "\n"
                        << "unset XDG_CONFIG_HOME\n"
                        << "stty -g > before\n"
                        << environment << " sh -c 'echo $$ > pid; exec \"$0\" config' "
                        << shell_quote(RELAY_BINARY) << " 2> err\n"
                        << "echo $? > rc\n"
                        << "stty -g > after\n";
    return path;
  }

  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path settings() const { return home() / ".config" / "quorvane-relay" / "config.json"; }

  // Waits for `config` to end; its exit status as the shell saw it.
  std::string exit_status() { return wait_for_file(dir_ / "rc").value_or("none"); }

  // After the program: the alternate screen left and the modes as they were.
  void expect_terminal_restored(TmuxSession& tmux) {
    ASSERT_TRUE(wait_for_file(dir_ / "after"));
    EXPECT_EQ(slurp(dir_ / "after"), slurp(dir_ / "before"));
    EXPECT_EQ(tmux.display("#{alternate_on}"), "0");
  }

  // With a server answering: the header says so, and a save says to restart it.
  void expect_restart_notices() {
    TmuxSession tmux(dir_.path(), script(), kWidth, kHeight);
    EXPECT_TRUE(tmux.wait_for_text("  serve is running: restart it after saving")) << tmux.capture();
    tmux.send_keys({"s"});
    EXPECT_TRUE(tmux.wait_for_text("Saved. Restart `quorvane-relay serve` to apply.")) << tmux.capture();
    tmux.send_keys({"q"});
    EXPECT_EQ(exit_status(), "0\n");
  }

  relay::testing::TempDir dir_;
};

TEST_F(RealTerminalTest, TogglesShellSavesAndLeavesTheShellAsItWas) {
  TmuxSession tmux(dir_.path(), script(), kWidth, kHeight);
  ASSERT_TRUE(tmux.wait_for_text("› Plugins")) << tmux.capture();
  EXPECT_EQ(tmux.display("#{alternate_on}"), "1");
  tmux.send_keys({"Down", "Down", "Down", "Down", "Space"});
  ASSERT_TRUE(tmux.wait_for_text("* shell.enabled                  [x] on, waiting for a filesystem mount"))
      << tmux.capture();
  EXPECT_TRUE(tmux.capture().find("  unsaved changes") != std::string::npos);
  tmux.send_keys({"s"});
  ASSERT_TRUE(tmux.wait_for_text("Saved.")) << tmux.capture();
  tmux.send_keys({"q"});
  EXPECT_EQ(exit_status(), "0\n");
  expect_terminal_restored(tmux);
  EXPECT_EQ(slurp(dir_ / "err"), "");

  const auto got = relay::testing::run_relay({"config", "get", "shell.enabled"},
                                             {{"HOME", home().string()}, {"XDG_CONFIG_HOME", std::nullopt}});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "true\n");
}

TEST_F(RealTerminalTest, QuittingWithChangesAndDiscardingWritesNothing) {
  TmuxSession tmux(dir_.path(), script(), kWidth, kHeight);
  ASSERT_TRUE(tmux.wait_for_text("› Plugins")) << tmux.capture();
  const std::string before = slurp(settings());  // written by the load, before the screen opened
  ASSERT_FALSE(before.empty());
  tmux.send_keys({"Space", "q"});
  ASSERT_TRUE(tmux.wait_for_text("Unsaved changes. s save and quit · d discard and quit · esc keep editing"))
      << tmux.capture();
  tmux.send_keys({"d"});
  EXPECT_EQ(exit_status(), "0\n");
  expect_terminal_restored(tmux);
  EXPECT_EQ(slurp(settings()), before);
}

TEST_F(RealTerminalTest, AnyTerminalSizeDraws) {
  TmuxSession tmux(dir_.path(), script(), kWidth, kHeight);
  ASSERT_TRUE(tmux.wait_for_text("› Plugins")) << tmux.capture();
  for (const char* size : {"1", "2", "7"}) {
    tmux.resize(size, size);
    ASSERT_TRUE(tmux.wait_for_size(size, size));
  }
  tmux.resize(std::to_string(kWidth), std::to_string(kHeight));
  ASSERT_TRUE(tmux.wait_for_text("› Plugins")) << tmux.capture();
  tmux.send_keys({"q"});
  EXPECT_EQ(exit_status(), "0\n");
  expect_terminal_restored(tmux);
}

TEST_F(RealTerminalTest, TerminationBySignalRestoresTheTerminal) {
  TmuxSession tmux(dir_.path(), script(), kWidth, kHeight);
  ASSERT_TRUE(tmux.wait_for_text("› Plugins")) << tmux.capture();
  const auto pid = wait_for_file(dir_ / "pid");
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(std::stoi(*pid), SIGTERM), 0);
  EXPECT_EQ(exit_status(), "143\n");  // 128 + SIGTERM: the signal's own end
  expect_terminal_restored(tmux);
}

TEST_F(RealTerminalTest, FailuresBeforeTheScreenOpensLeaveTheTerminalAlone) {
  struct Case {
    const char* name;
    std::string environment;
    std::string settings;  // written first when not empty
    std::string error_start;
  };
  const Case cases[] = {
      {"an unknown terminal type", "TERM=unknown", "",
       "Error: failed to initialize terminal: unknown terminal type 'unknown'\n"},
      {"settings that do not parse", "", "{\"server\": ", "Error: Failed to parse config file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(settings().parent_path());
    if (!c.settings.empty()) std::ofstream(settings()) << c.settings;
    TmuxSession tmux(dir_.path(), script(c.environment), kWidth, kHeight);
    EXPECT_EQ(exit_status(), "1\n");
    EXPECT_TRUE(slurp(dir_ / "err").starts_with(c.error_start)) << slurp(dir_ / "err");
    expect_terminal_restored(tmux);
    if (!c.settings.empty()) {
      EXPECT_EQ(slurp(settings()), c.settings);
    }
  }
}

TEST_F(RealTerminalTest, TheHeaderSaysWhenAServerAnswers) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  relay::config::Config config = relay::config::Config::defaults();
  config.server.port = ntohs(address.sin_port);
  ASSERT_TRUE(relay::config::ConfigManager(settings()).save(config));
  expect_restart_notices();
  ::close(listener);
}

TEST_F(RealTerminalTest, TheHeaderFindsAServeOnAPortOfItsOwn) {
  relay::config::Config config = relay::config::Config::defaults();
  config.server.port = relay::testing::free_port();  // nothing answers at the file's address
  ASSERT_TRUE(relay::config::ConfigManager(settings()).save(config));
  const std::uint16_t port = relay::testing::free_port();
  ASSERT_NE(port, config.server.port);
  auto serve = relay::testing::RelayProcess::spawn(
      {"serve", "--port", std::to_string(port)},
      {{"HOME", home().string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"NO_COLOR", "1"}, {"RUST_LOG", std::nullopt}});
  bool ready = false;
  for (int i = 0; i < 1500 && !ready && serve->running(); ++i) {
    auto health = relay::testing::http_call(port, {"GET", "/health", {}, {}});
    ready = health && health->status == 200;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ready) << serve->err();
  expect_restart_notices();
}

}  // namespace
}  // namespace relay::cli::config::tui
