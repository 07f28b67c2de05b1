#include "plugins/shell/mod.hpp"

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "auth/key_store.hpp"
#include "cli/serve.hpp"
#include "json/reader.hpp"
#include "platform/shell.hpp"
#include "state/shared_state.hpp"
#include "support/descriptors_taken.hpp"
#include "support/process_groups.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace relay::plugins::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

config::Config config_with(std::vector<config::FilesystemMountConfig> mounts) {
  config::Config c;
  c.shell.enabled = true;
  c.filesystem.mounts = std::move(mounts);
  return c;
}

std::string json_text(std::string_view text) { return json::Value(std::string(text)).dump(); }

using testing::group_gone_soon;

// Not at the descriptor limit at all.
constexpr std::size_t kRoom = static_cast<std::size_t>(-1);

class ShellPluginTest : public ::testing::Test {
 protected:
  ShellPluginTest() {
    fs::create_directories(tmp_ / "work" / "sub");
    fs::create_directories(tmp_ / "locked" / "dir");
    std::ofstream(tmp_ / "work" / "file.txt") << "x";
    std::ofstream(tmp_ / "locked" / "file.txt") << "x";
    auto store = testing::run_sync(auth::KeyStore::open(db_.path() / "state.db"));
    if (!store) throw std::runtime_error(store.error().message());
    state_ = state::SharedState::from_parts(
        config_with({{"work", tmp_ / "work", false}, {"ro", tmp_ / "locked", true}}), {}, std::move(*store));
    handler_ = plugin_.routes(state_).build();
  }

  http::Request request(std::string target, std::string body) {
    http::Request req;
    req.method = "POST";
    req.target = std::move(target);
    req.headers.add("content-type", "application/json");
    req.set_body(std::move(body));
    return req;
  }
  http::Response post(std::string target, std::string body, int threads = 1) {
    return testing::run_sync(handler_(request(std::move(target), std::move(body))), threads);
  }
  // Runs `command` in the mount root of "work" and answers the parsed 200 body.
  json::Value run(std::string command, std::string extra = "") {
    auto r = post("/work/run", "{\"command\": " + json_text(command) + extra + "}");
    EXPECT_EQ(r.status, 200u) << command << " -> " << r.body;
    return json::Value::parse(r.body);
  }

  testing::TempDir tmp_;
  testing::TempDir db_;
  ShellPlugin plugin_;
  std::shared_ptr<state::SharedState> state_;
  http::Handler handler_;
};

TEST_F(ShellPluginTest, TagNameLimitAndProgram) {
  EXPECT_EQ(plugin_.tag(), "shell");
  EXPECT_EQ(plugin_.name(), "Shell");
  EXPECT_EQ(plugin_.max_request_body_bytes(), 1048576u);
  EXPECT_EQ(plugin_.shell().program, fs::path("/bin/sh"));
  // COMSPEC is a Windows variable; it does not change the POSIX shell.
  ::setenv("COMSPEC", "/nonexistent/cmd", 1);
  EXPECT_EQ(ShellPlugin().shell().program, fs::path("/bin/sh"));
  ::unsetenv("COMSPEC");
}

TEST_F(ShellPluginTest, InitChecksTheMountsLikeTheFilesystemPlugin) {
  EXPECT_TRUE(testing::run_sync(plugin_.init(state_)));

  auto bad = state::SharedState::from_parts(config_with({{"Work", tmp_ / "work", false}}), {},
                                            std::move(*testing::run_sync(auth::KeyStore::open(db_.path() / "b.db"))));
  auto refused = testing::run_sync(plugin_.init(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid filesystem mount name 'Work': use lower case letters, digits, '-' and '_'");

  auto gone = state::SharedState::from_parts(config_with({{"gone", tmp_ / "missing", false}}), {},
                                             std::move(*testing::run_sync(auth::KeyStore::open(db_.path() / "c.db"))));
  auto missing = testing::run_sync(plugin_.init(gone));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "filesystem mount 'gone' path must be an existing directory");
}

TEST_F(ShellPluginTest, ServeBuildsItWhenEnabledWithAMountAfterTheOthers) {
  auto c = config_with({{"work", tmp_ / "work", false}});
  c.audio.enabled = false;  // only the mount-based kinds here
  c.hue.enabled = false;
  auto built = cli::serve::plugins_for_config(c);
  ASSERT_EQ(built.size(), 3u);
  EXPECT_EQ(built[0]->tag(), "filesystem");
  EXPECT_EQ(built[1]->tag(), "opencode_acp");
  EXPECT_EQ(built[2]->tag(), "shell");
  c.filesystem.enabled = false;
  c.opencode_acp.enabled = false;
  built = cli::serve::plugins_for_config(c);
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0]->tag(), "shell");
  c.shell.enabled = false;
  EXPECT_TRUE(cli::serve::plugins_for_config(c).empty());
  auto no_mounts = config_with({});
  no_mounts.audio.enabled = false;
  no_mounts.hue.enabled = false;
  EXPECT_TRUE(cli::serve::plugins_for_config(no_mounts).empty());
}

TEST_F(ShellPluginTest, ExitCodesAndBothOutputs) {
  struct Case {
    std::string command;
    int exit_code;
    std::string out, err;
  };
  const Case cases[] = {
      {"echo out; echo err >&2", 0, "out\n", "err\n"},
      {"  printf 'lead'", 0, "lead", ""},
      {"exit 3", 3, "", ""},
      {"exit 255", 255, "", ""},
      {"echo partial; kill -9 $$", 137, "partial\n", ""},
      {"kill -TERM $$", 143, "", ""},
      {"cat", 0, "", ""},  // standard input is the null device
      {"printf 'a\\377b'", 0, "a\xEF\xBF\xBD" "b", ""},
  };
  for (const auto& c : cases) {
    auto body = run(c.command);
    EXPECT_EQ(body["exit_code"], c.exit_code) << c.command;
    EXPECT_EQ(body["signal"], nullptr) << c.command;
    EXPECT_EQ(body["timed_out"], false) << c.command;
    EXPECT_EQ(body["stdout"], c.out) << c.command;
    EXPECT_EQ(body["stderr"], c.err) << c.command;
    EXPECT_EQ(body["stdout_truncated"], false) << c.command;
    EXPECT_EQ(body["stderr_truncated"], false) << c.command;
  }
}

TEST_F(ShellPluginTest, AnswerHasEveryMemberInOrder) {
  auto r = post("/work/run", R"({"command": "true"})", 2);
  ASSERT_EQ(r.status, 200u);
  std::string prefix = R"({"mount":"work","path":"","shell":"/bin/sh","exit_code":0,"signal":null,)"
                       R"("timed_out":false,"stdout":"","stderr":"","stdout_truncated":false,)"
                       R"("stderr_truncated":false,"duration_ms":)";
  EXPECT_EQ(r.body.substr(0, prefix.size()), prefix) << r.body;
}

TEST_F(ShellPluginTest, RunsInTheNamedDirectoryOfTheMount) {
  auto root = run("pwd");
  EXPECT_EQ(root["path"], "");
  EXPECT_EQ(root["stdout"], fs::canonical(tmp_ / "work").string() + "\n");
  auto empty = run("pwd", R"(, "path": "")");
  EXPECT_EQ(empty["stdout"], root["stdout"]);
  auto sub = run("pwd", R"(, "path": "sub/")");
  EXPECT_EQ(sub["path"], "sub");
  EXPECT_EQ(sub["stdout"], fs::canonical(tmp_ / "work" / "sub").string() + "\n");
}

TEST_F(ShellPluginTest, Refusals) {
  struct Case {
    std::string target, body;
    unsigned status;
    std::string error;  // a part of the message
  };
  const Case cases[] = {
      {"/work/run", R"({"command": " \t "})", 400, "command is required"},
      {"/work/run", R"({"command": "\u3000"})", 400, "command is required"},
      {"/work/run", R"({"command": "true", "timeout_seconds": 0})", 400, "timeout_seconds must be from 1 to 50"},
      {"/work/run", R"({"command": "true", "timeout_seconds": 51})", 400, "timeout_seconds must be from 1 to 50"},
      {"/work/run", R"({"command": "true", "timeout_seconds": -1})", 400, "timeout_seconds"},
      {"/work/run", R"({"command": "true", "timeout_seconds": 1.5})", 400, "timeout_seconds"},
      {"/work/run", R"({"command": "true", "shell": "bash"})", 400,
       "unknown field `shell`, expected one of `path`, `command`, `timeout_seconds`"},
      {"/work/run", R"({"command": "true", "command": "false"})", 400, "duplicate field `command`"},
      {"/work/run", R"({})", 400, "missing field `command`"},
      {"/nope/run", R"({"command": "true"})", 404, "unknown mount 'nope'"},
      {"/work/run", R"({"command": "true", "path": "../x"})", 400, ".. is not allowed"},
      {"/work/run", R"({"command": "true", "path": "/etc"})", 400, "absolute paths are not allowed"},
      {"/work/run", R"({"command": "true", "path": "missing"})", 404, "path not found in mount 'work'"},
      {"/work/run", R"({"command": "true", "path": "file.txt"})", 400, "'file.txt' in mount 'work' is not a directory"},
      {"/ro/run", R"({"command": "true", "path": "file.txt"})", 400, "'file.txt' in mount 'ro' is not a directory"},
      {"/ro/run", R"({"command": "true"})", 403, "mount 'ro' is read-only"},
      {"/ro/run", R"({"command": "true", "path": "dir"})", 403, "mount 'ro' is read-only"},
      {"/work/run", R"({"command": "echo a\u0000b"})", 500, "failed to start /bin/sh: "},
  };
  for (const auto& c : cases) {
    auto r = post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    auto body = json::Value::parse(r.body);
    EXPECT_EQ(body.size(), 1u) << r.body;
    EXPECT_NE(body["error"].get<std::string>().find(c.error), std::string::npos) << c.body << " -> " << r.body;
  }
}

TEST_F(ShellPluginTest, TimeoutsInRangeAndNullAreAccepted) {
  for (std::string t : {"1", "50", "null"}) EXPECT_EQ(run("true", ", \"timeout_seconds\": " + t)["exit_code"], 0);
}

TEST_F(ShellPluginTest, KeepsExactlyOneMebibytePerStream) {
  auto exact = run("head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2");
  EXPECT_EQ(exact["stdout"].get<std::string>(), std::string(1048576, 'a'));
  EXPECT_EQ(exact["stdout_truncated"], false);
  EXPECT_EQ(exact["stderr"].get<std::string>(), std::string(1048576, 'b'));
  EXPECT_EQ(exact["stderr_truncated"], false);

  auto over = run("head -c 1048577 /dev/zero | tr '\\0' a; head -c 3000000 /dev/zero | tr '\\0' b >&2");
  EXPECT_EQ(over["stdout"].get<std::string>(), std::string(1048576, 'a'));
  EXPECT_EQ(over["stdout_truncated"], true);
  EXPECT_EQ(over["stderr"].get<std::string>(), std::string(1048576, 'b'));
  EXPECT_EQ(over["stderr_truncated"], true);
  EXPECT_EQ(over["exit_code"], 0);  // the writer was never blocked by the limit
}

TEST_F(ShellPluginTest, TimeOutKillsTheWholeGroup) {
  auto start = std::chrono::steady_clock::now();
  auto body = run("echo $$; sleep 30 & sleep 30", R"(, "timeout_seconds": 1)");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(body["timed_out"], true);
  EXPECT_EQ(body["exit_code"], 128 + SIGKILL);
  EXPECT_EQ(body["signal"], nullptr);
  EXPECT_GE(body["duration_ms"].get<std::uint64_t>(), 900u);
  EXPECT_GT(took, 900ms);
  EXPECT_LT(took, 10s);
  auto pgid = static_cast<pid_t>(std::stol(body["stdout"].get<std::string>()));
  EXPECT_TRUE(group_gone_soon(pgid));
}

TEST_F(ShellPluginTest, BackgroundHolderOfThePipesEndsTheCaptureAfterAboutASecond) {
  auto start = std::chrono::steady_clock::now();
  auto body = run("echo hi; sleep 4 &");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(body["exit_code"], 0);
  EXPECT_EQ(body["timed_out"], false);
  EXPECT_EQ(body["stdout"], "hi\n");
  EXPECT_EQ(body["stdout_truncated"], true);
  EXPECT_EQ(body["stderr_truncated"], true);
  EXPECT_LT(took, 3900ms);
}

// However few descriptors are left, a run answers 200 or 503 with the cause
// and Retry-After: at the mount when its directory cannot be opened, at the
// start when the shell's pipes cannot be made. With room again it runs.
TEST_F(ShellPluginTest, AtTheDescriptorLimitARunAnswers503NamingTheCause) {
  // One context for every run, as the server has: its reactor is made by the
  // first run, while there is room, and the spawner is started by it too.
  boost::asio::io_context context;
  auto answer = [&](std::size_t spare) {
    std::optional<testing::DescriptorsTaken> taken;
    if (spare != kRoom) taken.emplace(spare);
    EXPECT_TRUE(!taken || taken->at_limit());
    return testing::run_on(context, handler_(request("/work/run", R"({"command": "echo ok"})")));
  };
  ASSERT_EQ(answer(kRoom).status, 200u);

  const std::set<std::string> causes = {R"({"error":"mount 'work' is unavailable: too many open files"})",
                                        R"({"error":"failed to start /bin/sh: too many open files"})"};
  std::set<std::string> seen;
  std::map<std::size_t, unsigned> statuses;
  constexpr std::size_t kMostSpare = 16;
  for (std::size_t spare = 0; spare <= kMostSpare; ++spare) {
    auto r = answer(spare);
    if (r.status == 503) {
      EXPECT_TRUE(causes.contains(r.body)) << spare << " spare: " << r.body;
      const std::string* retry = r.headers.find("Retry-After");
      EXPECT_TRUE(retry && *retry == "3") << spare << " spare";
      seen.insert(r.body);
    } else {
      ASSERT_EQ(r.status, 200u) << spare << " spare: " << r.body;
      EXPECT_EQ(json::Value::parse(r.body)["stdout"], "ok\n");
    }
    statuses[spare] = r.status;
  }
  EXPECT_EQ(statuses[0], 503u);
  EXPECT_EQ(statuses[kMostSpare], 200u);
  EXPECT_EQ(seen, causes);
  EXPECT_EQ(answer(kRoom).status, 200u);
}

TEST(ShellChild, MissingProgramFailsToStartWithTheSystemText) {
  testing::TempDir dir;
  auto child = testing::run_sync(platform::ShellChild::start("/nonexistent/sh", "true", dir.path()));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace relay::plugins::shell
