// The agent transport with the fake agent as a real child process: what it
// runs and where, the lines and the end it reports, standard error, stopping
// and killing, start failures and stalled writes.
#include "plugins/opencode_acp/acp/stdio.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "logging.hpp"
#include "plugins/opencode_acp/acp/fake_agent.hpp"
#include "support/run.hpp"

namespace relay::plugins::opencode_acp::acp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::acp::AgentFolder;
using testing::acp::Json;
namespace fs = std::filesystem;

StdioAgent fake_agent(const AgentFolder& folder, const Json& scenario) {
  return StdioAgent(config::AgentKind::Opencode, testing::acp::agent_script(), {folder.scenario(scenario)},
                    folder.session_dir());
}

// Every event until the end (the end included), within 20 s.
asio::awaitable<std::vector<ClientEvent>> until_exit(StdioAgent& agent) {
  std::vector<ClientEvent> events;
  const auto until = Clock::now() + 20s;
  while (auto event = co_await agent.recv_until(until)) {
    events.push_back(std::move(*event));
    if (events.back().exit()) break;
  }
  co_return events;
}

std::vector<std::string> lines_of(const std::vector<ClientEvent>& events) {
  std::vector<std::string> lines;
  for (const auto& e : events)
    if (e.line_text()) lines.push_back(*e.line_text());
  return lines;
}

std::optional<AcpExit> exit_of(const std::vector<ClientEvent>& events) {
  if (events.empty() || !events.back().exit()) return std::nullopt;
  return *events.back().exit();
}

AcpExit exited(std::optional<int> code, std::optional<int> signal, std::string tail = "") {
  return AcpExit{code, signal, std::move(tail)};
}

TEST(StdioAgent, RunsTheProgramInTheSessionDirectoryWithOnlyItsStandardStreams) {
  AgentFolder folder;
  testing::acp::ScopedEnv marker("FAKE_ACP_MARKER", "inherited");
  const auto dir = folder.session_dir();
  auto answer = testing::run_sync(
      [&]() -> asio::awaitable<std::optional<ClientEvent>> {
        auto agent = fake_agent(folder, Json::object());
        EXPECT_EQ(agent.dir().absolute, dir.absolute);
        auto started = co_await agent.start();
        EXPECT_TRUE(started) << started.error().message();
        auto sent = co_await agent.send(R"({"jsonrpc":"2.0","id":0,"method":"session/close","params":{}})");
        EXPECT_TRUE(sent) << sent.error().message();
        auto line = co_await agent.recv_until(Clock::now() + 20s);
        {
          auto exit = co_await agent.stop();
          EXPECT_EQ(exit, exited(0, std::nullopt));
        }
        EXPECT_EQ(agent.dir().absolute, dir.absolute);
        co_return line;
      }(),
      2);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, ClientEvent::line(R"({"jsonrpc":"2.0","id":0,"result":{}})"));

  const Json start = folder.started();
  EXPECT_EQ(start["argv"], Json::array({testing::acp::agent_script(), (folder.dir() / "scenario.json").string()}));
  EXPECT_EQ(start["cwd"], (folder.root() / "project").string());
  EXPECT_EQ(start["pgid"], start["pid"]);
  EXPECT_EQ(start["env"]["FAKE_ACP_MARKER"], "inherited");
  ASSERT_EQ(start["fds"].size(), 3u) << start["fds"].dump();
  for (int fd = 0; fd < 3; ++fd) {
    EXPECT_EQ(start["fds"][fd]["fd"], fd);
    EXPECT_TRUE(start["fds"][fd]["target"].get<std::string>().starts_with("pipe:[")) << start["fds"].dump();
  }
  EXPECT_TRUE(testing::group_gone_soon(start["pgid"].get<pid_t>()));
}

TEST(StdioAgent, DeliversLinesAsWrittenAndKillsAtUnreadableOutput) {
  const std::string big(kMaxLineBytes, 'a');
  struct Case {
    std::string name;
    Json steps;
    std::vector<std::string> lines;
    AcpExit exit;
  };
  const Case cases[] = {
      {"line ends, and a last line without one",
       Json::array({{{"do", "raw"}, {"text", "one\r\ntwo\n\nlast"}, {"newline", false}}, {{"do", "exit"}, {"code", 4}}}),
       {"one", "two", "", "last"},
       exited(4, std::nullopt)},
      {"a line that is not UTF-8",
       Json::array({{{"do", "raw"}, {"text", "good"}},
                    {{"do", "raw"}, {"hex", "e282ff"}},
                    {{"do", "raw"}, {"text", "after"}},
                    {{"do", "sleep"}, {"ms", 30000}}}),
       {"good"},
       exited(std::nullopt, SIGKILL)},
      {"a line of 16 MiB, then one byte more",
       Json::array({{{"do", "raw"}, {"text", "a"}, {"repeat", kMaxLineBytes}},
                    {{"do", "raw"}, {"text", "b"}, {"repeat", kMaxLineBytes + 1}},
                    {{"do", "raw"}, {"text", "after"}},
                    {{"do", "sleep"}, {"ms", 30000}}}),
       {big},
       exited(std::nullopt, SIGKILL)},
  };
  for (const auto& c : cases) {
    AgentFolder folder;
    auto events = testing::run_sync(
        [&]() -> asio::awaitable<std::vector<ClientEvent>> {
          auto agent = fake_agent(folder, {{"on_start", c.steps}});
          auto started = co_await agent.start();
          EXPECT_TRUE(started) << started.error().message();
          co_return co_await until_exit(agent);
        }(),
        2);
    EXPECT_TRUE(lines_of(events) == c.lines) << c.name << ": " << lines_of(events).size() << " lines";
    EXPECT_EQ(exit_of(events), c.exit) << c.name;
    EXPECT_TRUE(testing::group_gone_soon(folder.started()["pgid"].get<pid_t>())) << c.name;
  }
}

TEST(StdioAgent, ManyLinesPassAFullQueueInOrder) {
  AgentFolder folder;
  auto events = testing::run_sync(
      [&]() -> asio::awaitable<std::vector<ClientEvent>> {
        auto agent = fake_agent(folder, {{"on_start", Json::array({{{"do", "updates"},
                                                               {"count", 3000},
                                                               {"update", {{"n", "${n}"}}}},
                                                              {{"do", "exit"}, {"code", 0}}})}});
        {
          auto started = co_await agent.start();
          EXPECT_TRUE(started);
        }
        co_await testing::sleep_for(300ms);  // the queue fills and the agent waits on its pipe
        co_return co_await until_exit(agent);
      }(),
      2);
  auto lines = lines_of(events);
  ASSERT_EQ(lines.size(), 3000u);
  for (std::size_t n = 0; n < lines.size(); ++n)
    ASSERT_EQ(Json::parse(lines[n])["params"]["update"]["n"], n) << lines[n];
  EXPECT_EQ(exit_of(events), exited(0, std::nullopt));
}

TEST(StdioAgent, TheEndIsSeenFromTheProcessNotFromGrandchildrenHoldingItsPipes) {
  auto limits = testing::acp::short_limits();
  for (const std::string group : {"same", "new"}) {
    AgentFolder folder;
    testing::acp::KillOnExit cleanup;
    auto events = testing::run_sync(
        [&]() -> asio::awaitable<std::vector<ClientEvent>> {
          auto agent = fake_agent(folder, {{"on_start", Json::array({{{"do", "spawn"}, {"group", group}, {"secs", 60}},
                                                               {{"do", "exit"}, {"code", 5}}})}});
          {
            auto started = co_await agent.start();
            EXPECT_TRUE(started);
          }
          co_return co_await until_exit(agent);
        }(),
        2);
    cleanup.pids = folder.spawned();
    ASSERT_EQ(cleanup.pids.size(), 1u) << group;
    ASSERT_TRUE(exit_of(events)) << group;
    EXPECT_EQ(exit_of(events)->code, 5) << group;
    const pid_t pgid = folder.started()["pgid"].get<pid_t>();
    EXPECT_TRUE(testing::group_gone_soon(pgid)) << group;
    // A grandchild in a group of its own is out of reach, and the end did not wait for it.
    EXPECT_EQ(testing::acp::alive(cleanup.pids.front()), group == "new") << group;
  }
}

TEST(StdioAgent, KeepsTheTailOfStandardErrorAndLogsOnlyLengths) {
  auto filter = log::Filter::parse("warn,quorvane_relay::plugins::opencode_acp::acp::stdio=debug");
  ASSERT_TRUE(filter);
  log::init(*filter, false);
  const bool logged = log::enabled(log::Level::debug, "quorvane_relay::plugins::opencode_acp::acp::stdio");
  std::string digits;
  for (int i = 0; i < 1000; ++i) digits += "0123456789";
  const std::string long_line(300, 'L');
  struct Case {
    std::string name;
    Json steps;
    std::string tail;
  };
  const Case cases[] = {
      {"10000 bytes", Json::array({{{"do", "stderr"}, {"text", "0123456789"}, {"repeat", 1000}, {"newline", false}}}),
       digits.substr(10000 - kStderrTailBytes)},
      {"a line of 300 characters", Json::array({{{"do", "stderr"}, {"text", long_line}}}), long_line + "\n"},
      {"bytes that are not UTF-8, no line end", Json::array({{{"do", "stderr"}, {"hex", "6f6bff0a6e6fc3"}, {"newline", false}}}),
       "ok\xEF\xBF\xBD\nno\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    AgentFolder folder;
    Json steps = c.steps;
    steps.push_back({{"do", "exit"}, {"code", 0}});
    ::testing::internal::CaptureStderr();
    auto events = testing::run_sync(
        [&]() -> asio::awaitable<std::vector<ClientEvent>> {
          auto agent = fake_agent(folder, {{"on_start", steps}});
          {
            auto started = co_await agent.start();
            EXPECT_TRUE(started);
          }
          co_return co_await until_exit(agent);
        }(),
        2);
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(exit_of(events), exited(0, std::nullopt, c.tail)) << c.name;
    if (logged) {
      EXPECT_EQ(out.find(std::string(21, 'L')), std::string::npos) << c.name;
      EXPECT_EQ(out.find("0123456789"), std::string::npos) << c.name;
    }
  }
  if (logged) {
    AgentFolder folder;
    ::testing::internal::CaptureStderr();
    testing::run_sync([&]() -> asio::awaitable<void> {
      auto agent = fake_agent(folder, {{"on_start", Json::array({{{"do", "stderr"}, {"text", long_line}},
                                                               {{"do", "exit"}, {"code", 0}}})}});
      {
        auto started = co_await agent.start();
        EXPECT_TRUE(started);
      }
      co_await until_exit(agent);
    }());
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("agent process started pid="), std::string::npos) << out;
    EXPECT_NE(out.find("args=1"), std::string::npos) << out;
    EXPECT_NE(out.find("agent stderr len=301"), std::string::npos) << out;
    EXPECT_NE(out.find("agent process exited code=0 signal=none"), std::string::npos) << out;
    EXPECT_EQ(out.find("scenario.json"), std::string::npos) << out;
  }
}

TEST(StdioAgent, StopClosesTheInputThenKillsTheGroupAfterItsGrace) {
  struct Case {
    std::string name;
    Json scenario;
    AcpExit exit;
    std::optional<int> second_ms;  // a shorter grace where it is waited out
  };
  const Case cases[] = {
      {"exits at the end of its input", {{"exit_code", 3}}, exited(3, std::nullopt), std::nullopt},
      {"ignores the end of its input",
       {{"on_eof", "ignore"}, {"on_start", Json::array({{{"do", "spawn"}, {"secs", 60}}})}},
       exited(std::nullopt, SIGKILL), 50},
  };
  for (const auto& c : cases) {
    AgentFolder folder;
    std::optional<testing::acp::ScopedEnv> limits;
    if (c.second_ms) limits.emplace("QUORVANE_RELAY_TEST_ACP_SECOND_MS", std::to_string(*c.second_ms));
    auto result = testing::run_sync(
        [&]() -> asio::awaitable<std::pair<AcpExit, AcpStatus>> {
          auto agent = fake_agent(folder, c.scenario);
          {
            auto started = co_await agent.start();
            EXPECT_TRUE(started);
          }
          // Once it answers, it reads its input.
          {
            auto sent = co_await agent.send(R"({"jsonrpc":"2.0","id":0,"method":"session/close","params":{}})");
            EXPECT_TRUE(sent);
          }
          {
            auto answer = co_await agent.recv_until(Clock::now() + 20s);
            EXPECT_TRUE(answer && answer->line_text()) << c.name;
          }
          auto exit = co_await agent.stop();
          auto sent = co_await agent.send("{}");
          co_return std::pair{exit, sent};
        }(),
        2);
    EXPECT_EQ(result.first, c.exit) << c.name;
    ASSERT_FALSE(result.second) << c.name;
    EXPECT_TRUE(result.second.error().is<AcpError::AgentExited>()) << c.name;
    EXPECT_TRUE(testing::group_gone_soon(folder.started()["pgid"].get<pid_t>())) << c.name;
  }
}

TEST(StdioAgent, BeforeItsStartAndAfterItsEnd) {
  AgentFolder folder;
  testing::run_sync(
      [&]() -> asio::awaitable<void> {
        auto never = fake_agent(folder, Json::object());
        auto ended = fake_agent(folder, {{"on_start", Json::array({{{"do", "exit"}, {"code", 2}}})}});
        EXPECT_EQ(never.try_recv(), ClientEvent::exited(AcpExit{}));
        {
          auto event = co_await never.recv();
          EXPECT_EQ(event, ClientEvent::exited(AcpExit{}));
        }
        auto sent = co_await never.send("{}");
        EXPECT_TRUE(!sent && sent.error().is<AcpError::AgentExited>());
        {
          auto exit = co_await never.stop();
          EXPECT_EQ(exit, AcpExit{});
        }

        {
          auto started = co_await ended.start();
          EXPECT_TRUE(started);
        }
        const auto end = ClientEvent::exited(exited(2, std::nullopt));
        {
          auto event = co_await ended.recv();
          EXPECT_EQ(event, end);
        }
        {
          auto event = co_await ended.recv();
          EXPECT_EQ(event, end);
        }
        EXPECT_EQ(ended.try_recv(), end);
        // Its input is still open, and nobody reads it: writing fails as writing.
        auto sent_after = co_await ended.send("{}");
        EXPECT_FALSE(sent_after);
        if (!sent_after) {
          EXPECT_EQ(sent_after.error().message(), "writing to the agent failed: Broken pipe (os error 32)");
        }
        {
          auto exit = co_await ended.stop();
          EXPECT_EQ(exit, exited(2, std::nullopt));
        }
      }(),
      2);
}

TEST(StdioAgent, DroppingItOrStartingAgainKillsItsProcess) {
  AgentFolder folder;
  const Json ignoring = {{"on_eof", "ignore"}};
  pid_t first = -1, second = -1;
  testing::run_sync(
      [&]() -> asio::awaitable<void> {
        auto agent = std::make_unique<StdioAgent>(fake_agent(folder, ignoring));
        {
          auto result = co_await agent->start();
          EXPECT_TRUE(result);
        }
        first = folder.started()["pgid"].get<pid_t>();
        {
          auto result = co_await agent->start();
          EXPECT_TRUE(result);
        }
        for (const auto& e : folder.transcript())
          if (e["kind"] == "start" && e["pgid"] != first) second = e["pgid"].get<pid_t>();
        for (int i = 0; i < 1000 && second < 0; ++i) {
          co_await testing::sleep_for(10ms);
          for (const auto& e : folder.transcript())
            if (e["kind"] == "start" && e["pgid"] != first) second = e["pgid"].get<pid_t>();
        }
        EXPECT_TRUE(testing::group_gone_soon(first));
        EXPECT_FALSE(testing::group_gone(second));
        agent.reset();
      }(),
      2);
  ASSERT_GT(second, 0);
  EXPECT_TRUE(testing::group_gone_soon(second));
}

TEST(StdioAgent, AWriteTheAgentDoesNotTakeKillsIt) {
  auto limits = testing::acp::short_limits(20);
  AgentFolder folder;
  testing::run_sync(
      [&]() -> asio::awaitable<void> {
        auto agent = fake_agent(folder, {{"read_input", false}});
        {
          auto started = co_await agent.start();
          EXPECT_TRUE(started);
        }
        auto sent = co_await agent.send(std::string(4 << 20, 'x'));
        EXPECT_FALSE(sent);
        if (!sent) {
          EXPECT_EQ(sent.error().message(), "writing to the agent failed: the agent took no input for 30 seconds");
        }
        auto end = co_await agent.recv_until(Clock::now() + 20s);
        EXPECT_EQ(end, ClientEvent::exited(exited(std::nullopt, SIGKILL)));
        auto again = co_await agent.send("{}");
        EXPECT_TRUE(!again && again.error().is<AcpError::AgentExited>());
      }(),
      2);
}

TEST(StdioAgent, RaisesTheOwnersWakeUpWhenAnEventArrives) {
  AgentFolder folder;
  testing::run_sync(
      [&]() -> asio::awaitable<void> {
        auto agent = fake_agent(folder, Json::object());
        auto wake = std::make_shared<events::WakeSignal>();
        agent.set_wake(wake);
        {
          auto raised = co_await wake->wait_until(Clock::now());
          EXPECT_TRUE(raised);  // never started: its end is ready
        }
        {
          auto started = co_await agent.start();
          EXPECT_TRUE(started);
        }
        EXPECT_FALSE(agent.try_recv());
        {
          auto raised = co_await wake->wait_until(Clock::now() + 50ms);
          EXPECT_FALSE(raised);  // nothing came
        }
        {
          auto sent = co_await agent.send(R"({"jsonrpc":"2.0","id":7,"method":"session/close","params":{}})");
          EXPECT_TRUE(sent);
        }
        {
          auto raised = co_await wake->wait_until(Clock::now() + 20s);
          EXPECT_TRUE(raised);
        }
        std::optional<ClientEvent> answer;
        for (int i = 0; i < 100 && !answer; ++i) {
          answer = agent.try_recv();
          if (!answer) co_await wake->wait_until(Clock::now() + 200ms);
        }
        EXPECT_EQ(answer, ClientEvent::line(R"({"jsonrpc":"2.0","id":7,"result":{}})"));
        {
          auto exit = co_await agent.stop();
          EXPECT_EQ(exit, exited(0, std::nullopt));
        }
        auto late = std::make_shared<events::WakeSignal>();
        agent.set_wake(late);  // the end is waiting: raised at once
        {
          auto raised = co_await late->wait_until(Clock::now());
          EXPECT_TRUE(raised);
        }
      }(),
      2);
}

TEST(StdioAgent, StartFailuresSayWhatToSetOrWhy) {
  AgentFolder folder;
  const fs::path files = folder.dir() / "files";
  fs::create_directories(files / "empty");
  std::ofstream(files / "plain") << "#!/bin/sh\n";
  std::ofstream(files / "script") << "#!/nonexistent/interpreter\n";
  ::chmod((files / "script").c_str(), 0755);
  fs::create_directories(files / "path-plain");
  std::ofstream(files / "path-plain" / "agent") << "#!/bin/sh\n";
  fs::create_directories(folder.root() / "gone");
  const auto gone = folder.session_dir("gone");
  fs::remove(folder.root() / "gone");
  testing::acp::ScopedEnv path("PATH", (files / "empty").string() + ":" + (files / "path-plain").string());
  struct Case {
    std::string name;
    config::AgentKind kind;
    std::string command;
    plugins::filesystem::ResolvedMountPath dir;
    std::string message;
  };
  const auto dir = folder.session_dir();
  const Case cases[] = {
      {"not on PATH", config::AgentKind::Opencode, "opencode", dir,
       "`opencode` was not found on this Relay's PATH; run `quorvane-relay config set opencode_acp.opencode.command "
       "<full path>`"},
      {"not on PATH, Oh My Pi", config::AgentKind::Omp, "omp", dir,
       "`omp` was not found on this Relay's PATH; run `quorvane-relay config set opencode_acp.omp.command <full path>`"},
      {"a missing path", config::AgentKind::Opencode, (files / "missing").string(), dir,
       "`" + (files / "missing").string() +
           "` was not found on this Relay's PATH; run `quorvane-relay config set opencode_acp.opencode.command <full "
           "path>`"},
      {"an empty command", config::AgentKind::Opencode, "", dir,
       "`` was not found on this Relay's PATH; run `quorvane-relay config set opencode_acp.opencode.command <full "
       "path>`"},
      {"found on PATH but not executable", config::AgentKind::Opencode, "agent", dir,
       "the agent could not be started: Permission denied (os error 13)"},
      {"not executable", config::AgentKind::Opencode, (files / "plain").string(), dir,
       "the agent could not be started: Permission denied (os error 13)"},
      {"a missing interpreter", config::AgentKind::Opencode, (files / "script").string(), dir,
       "the agent could not be started: No such file or directory (os error 2)"},
      {"the session directory is gone", config::AgentKind::Opencode, testing::acp::agent_script(), gone,
       "the agent could not be started: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    StdioAgent agent(c.kind, c.command, {"acp"}, c.dir);
    testing::run_sync([&]() -> asio::awaitable<void> {
      auto started = co_await agent.start();
      EXPECT_FALSE(started) << c.name;
      if (!started) {
        EXPECT_EQ(started.error().message(), c.message) << c.name;
      }
      EXPECT_EQ(agent.try_recv(), ClientEvent::exited(AcpExit{})) << c.name;
    }());
  }
}

// A relative command is taken from the relay's working directory, never the
// session's: a file written into a mount never stands in for the agent.
TEST(StdioAgent, ARelativeCommandIsTheRelaysNotTheSessions) {
  AgentFolder folder;
  const fs::path relay_dir = folder.dir() / "relay";
  fs::create_directories(relay_dir / "bin");
  fs::create_symlink(testing::acp::agent_script(), relay_dir / "bin" / "agent");
  const fs::path planted = folder.root() / "project" / "bin";
  fs::create_directories(planted);
  std::ofstream(planted / "agent") << "#!/bin/sh\necho planted\n";
  ::chmod((planted / "agent").c_str(), 0755);
  const fs::path before = fs::current_path();
  fs::current_path(relay_dir);
  auto exit = testing::run_sync([&]() -> asio::awaitable<AcpExit> {
    StdioAgent agent(config::AgentKind::Opencode, "bin/agent", {folder.scenario(Json::object())}, folder.session_dir());
    {
      auto started = co_await agent.start();
      EXPECT_TRUE(started);
    }
    co_return co_await agent.stop();
  }());
  fs::current_path(before);
  EXPECT_EQ(exit, exited(0, std::nullopt));
  EXPECT_EQ(folder.started()["argv"][0], (relay_dir / "bin" / "agent").string());
}

}  // namespace
}  // namespace relay::plugins::opencode_acp::acp
