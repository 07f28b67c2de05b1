// The shell plugin through the real server, with a signed request.
#include <signal.h>

#include <fstream>
#include <optional>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/peer_process.hpp"
#include "support/process_groups.hpp"
#include "support/relay_server.hpp"

namespace relay::testing {
namespace {

TEST(ShellServerTest, RunsACommandInTheMountAndLogsTheShell) {
  TempDir work;
  std::filesystem::create_directories(work / "sub");
  config::Config c;
  c.shell.enabled = true;
  c.filesystem.mounts = {{"work", work.path(), false}};
  auto server = RelayServer::start(ServeOptions{.config = c});
  ASSERT_TRUE(server) << server.error().message();
  auto creds = bind_new_key((*server)->home());
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_TRUE((*server)->wait_for_log("shell plugin runs commands with this shell"));
  EXPECT_NE((*server)->log().find("shell=/bin/sh"), std::string::npos) << (*server)->log();

  auto reply = signed_once(**server, *creds,
                           SignedCall{.method = "POST", .target = "/api/shell/work/run",
                                      .body = R"({"path": "sub", "command": "pwd; echo oops >&2; exit 4"})",
                                      .headers = {"Content-Type: application/json"}});
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_EQ(reply->status, 200u) << reply->body;
  auto body = nlohmann::json::parse(reply->body);
  EXPECT_EQ(body["mount"], "work");
  EXPECT_EQ(body["path"], "sub");
  EXPECT_EQ(body["shell"], "/bin/sh");
  EXPECT_EQ(body["exit_code"], 4);
  EXPECT_EQ(body["stdout"], std::filesystem::canonical(work / "sub").string() + "\n");
  EXPECT_EQ(body["stderr"], "oops\n");
  EXPECT_TRUE((*server)->wait_for_log("shell command finished"));

  auto blank = signed_once(**server, *creds,
                           SignedCall{.method = "POST", .target = "/api/shell/work/run", .body = R"({"command": " "})",
                                      .headers = {"Content-Type: application/json"}});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status, 400u);
  EXPECT_EQ(blank->body, R"({"error":"command is required"})");
}

// A served relay with the shell on and one mount, and a key to sign with.
class ShellServerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config c;
    c.shell.enabled = true;
    c.filesystem.mounts = {{"work", work_.path(), false}};
    auto started = RelayServer::start(ServeOptions{.config = c});
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    auto creds = bind_new_key(server_->home());
    ASSERT_TRUE(creds) << creds.error().message();
    creds_ = *creds;
  }

  SignedCall run_call(const std::string& command) const {
    return SignedCall{.method = "POST", .target = "/api/shell/work/run",
                      .body = nlohmann::json{{"command", command}, {"timeout_seconds", 50}}.dump(),
                      .headers = {"Content-Type: application/json"}};
  }
  // A client sending the run and waiting for its answer, as a process that the test can kill.
  std::unique_ptr<PeerProcess> start_run(const std::string& command) {
    return std::make_unique<PeerProcess>(signer_argv(*server_, creds_, run_call(command), scratch_.path()));
  }

  TempDir work_;
  TempDir scratch_;
  std::unique_ptr<RelayServer> server_;
  Credentials creds_;
};

TEST_F(ShellServerRun, UndecodablePathSegmentsGetThePathRejection) {
  const SignedCall calls[] = {
      {.method = "POST", .target = "/api/shell/%FF/run", .body = R"({"command": "true"})",
       .headers = {"Content-Type: application/json"}},
      {.method = "POST", .target = "/api/filesystem/%FF/list", .body = "{}",
       .headers = {"Content-Type: application/json"}},
      {.method = "DELETE", .target = "/api/events/sink/%FF"},
  };
  for (const auto& call : calls) {
    auto reply = signed_once(*server_, creds_, call);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 400u) << call.target << ": " << reply->body;
    EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8") << call.target;
    EXPECT_NE(reply->body.find("is not valid UTF-8"), std::string::npos) << call.target << ": " << reply->body;
  }
}

TEST_F(ShellServerRun, ATimeoutBeyondTheRangeOfADoubleIsRefusedAndNothingRuns) {
  const std::string digits400 = "1" + std::string(399, '0');
  const std::pair<std::string, std::string> cases[] = {
      {"1e999", "timeout_seconds: number out of range at line 1 column 49"},
      {digits400, "timeout_seconds: number out of range at line 1 column 444"},
  };
  for (const auto& [timeout, error] : cases) {
    auto reply = signed_once(*server_, creds_,
                             SignedCall{.method = "POST", .target = "/api/shell/work/run",
                                        .body = R"({"command": "touch ran", "timeout_seconds": )" + timeout + "}",
                                        .headers = {"Content-Type: application/json"}});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 400u) << reply->body;
    EXPECT_EQ(reply->body, (nlohmann::json{{"error", error}}.dump()));
  }
  EXPECT_FALSE(std::filesystem::exists(work_ / "ran"));
}

TEST_F(ShellServerRun, ACommandSeesOnlyItsNullInputAndItsTwoPipes) {
  auto reply = signed_once(*server_, creds_,
                           run_call("ls /proc/$$/fd; for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done"));
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_EQ(reply->status, 200u) << reply->body;
  auto body = nlohmann::json::parse(reply->body);
  const std::string out = body["stdout"];
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(0\n1\n2\n/dev/null\npipe:\[[0-9]+\]\npipe:\[[0-9]+\]\n)")))
      << out;
  EXPECT_EQ(body["stderr"], "");
}

// What the relay itself holds while a run is in flight (its socket, its
// connection, the state database, the run's pipes and pidfd) is close-on-exec.
TEST_F(ShellServerRun, EveryDescriptorOfTheRelayIsCloseOnExec) {
  auto client = start_run("echo $$ > pid; exec sleep 30");
  pid_t pgid = read_pid_file(work_ / "pid");
  ASSERT_GT(pgid, 0);
  const auto fd_dir = std::filesystem::path("/proc") / std::to_string(server_->process().pid()) / "fdinfo";
  std::size_t looked_at = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) continue;
    std::ifstream info(entry.path());
    std::string line;
    std::optional<unsigned long> flags;
    while (std::getline(info, line))
      if (line.rfind("flags:", 0) == 0) flags = std::stoul(line.substr(6), nullptr, 8);
    if (!flags) continue;  // closed since the folder was listed
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path().parent_path().parent_path() / "fd" /
                                                    entry.path().filename(), ec);
    EXPECT_NE(*flags & 02000000, 0u) << "descriptor " << fd << " (" << target.string() << ") is inherited by children";
    ++looked_at;
  }
  EXPECT_GE(looked_at, 5u);  // listener, connection, database, two pipes at least
  ::kill(-pgid, SIGKILL);
}

TEST_F(ShellServerRun, AClientLeavingMidRunLeavesNoProcessOfTheCommand) {
  auto client = start_run("echo $$ > pid; sleep 41 & sleep 41");
  pid_t pgid = read_pid_file(work_ / "pid");
  ASSERT_GT(pgid, 0);
  ASSERT_FALSE(group_gone(pgid));
  client.reset();  // the client dies: its connection closes mid-run
  EXPECT_TRUE(group_gone_soon(pgid, std::chrono::seconds(10)));
  EXPECT_TRUE(server_->process().running());
  auto after = signed_once(*server_, creds_, run_call("echo still serving"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(nlohmann::json::parse(after->body)["stdout"], "still serving\n");
}

TEST_F(ShellServerRun, SigtermToServeKillsTheGroupsOfRunningCommands) {
  auto client = start_run("echo $$ > pid; sleep 41 & sleep 41");
  pid_t pgid = read_pid_file(work_ / "pid");
  ASSERT_GT(pgid, 0);
  ASSERT_EQ(::kill(server_->process().pid(), SIGTERM), 0);
  EXPECT_EQ(server_->process().wait_exit(std::chrono::seconds(10)), -1);  // ended by the signal
  EXPECT_TRUE(group_gone_soon(pgid, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace relay::testing
