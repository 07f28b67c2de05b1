// A session's actor with the fake agent as a real child process: a whole
// turn from start to close, the start's handshake and reopening, what the
// agent's frames become, permission requests, the agent's end, closing, races
// between the agent and commands, and listing stored sessions.
#include "plugins/opencode_acp/acp/adapter.hpp"

#include <chrono>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "plugins/opencode_acp/acp/adapter_harness.hpp"

namespace relay::plugins::opencode_acp::acp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::acp::AgentSession;
using testing::acp::Json;

Json chunk_update(std::string text, std::string id = "msg_1") {
  return {{"sessionUpdate", "agent_message_chunk"}, {"messageId", id}, {"content", {{"type", "text"}, {"text", text}}}};
}
Json step(std::string name, Json extra = Json::object()) {
  extra["do"] = name;
  return extra;
}
Json on(std::string method, Json steps) { return {{method, {{"steps", steps}}}}; }

template <class T>
T run(asio::awaitable<T> work) {
  return testing::run_sync(std::move(work), 2);
}

AcpResult<StartedSession> started_ok(AcpResult<StartedSession> s) {
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s;
}

TEST(AcpAdapter, OneTurnFromStartToClose) {
  AgentSession s;
  const Json scenario = {
      {"on", on("session/prompt", Json::array({step("update", {{"update", chunk_update("Hel")}}),
                                              step("update", {{"update", chunk_update("lo")}}),
                                              step("permission", {{"id", 7}}), step("wait_answer", {{"id", 7}}),
                                              step("default")}))}};
  run([&]() -> asio::awaitable<int> {
    auto started = started_ok(co_await AcpAdapter::start(s.client(scenario), std::nullopt, s.sink()));
    if (!started) co_return 0;
    const AcpAdapter adapter = started->adapter;
    EXPECT_EQ(started->session_id, "ses_fake_1");
    EXPECT_TRUE(adapter.is_running());
    EXPECT_TRUE(co_await s.until("session_opened"));
    EXPECT_EQ(s.seen.front()["seq"], 1u);
    EXPECT_EQ(s.live->load(), 1u);

    auto seq = co_await adapter.prompt("hi");
    EXPECT_TRUE(seq && *seq == 2u);
    EXPECT_TRUE(co_await s.until("permission_requested"));
    EXPECT_TRUE(co_await adapter.respond_permission(RequestId::number(7), "allow"));
    EXPECT_TRUE(co_await s.until("prompt_finished"));
    const auto* finished = s.first("prompt_finished");
    EXPECT_EQ((*finished)["event"]["prompt_seq"], 2u);

    // Each piece reached the subscriber on its own, with consecutive numbers.
    std::vector<std::uint64_t> chunks;
    for (const auto& e : s.seen)
      if (s.type_of(e) == "agent_message_chunk") chunks.push_back(e["seq"].get<std::uint64_t>());
    EXPECT_EQ(chunks, (std::vector<std::uint64_t>{3, 4, 7}));

    auto read = co_await adapter.read();
    EXPECT_TRUE(read);
    if (read) {
      EXPECT_EQ(read->view.status, SessionStatus::Idle);
      EXPECT_TRUE(read->view.pending_permissions.empty());
      std::vector<std::string> kinds;
      for (const auto& e : read->events) kinds.emplace_back(e.event.type());
      EXPECT_EQ(kinds, (std::vector<std::string>{"session_opened", "prompt_started", "agent_message_chunk",
                                                 "permission_requested", "permission_resolved", "agent_message_chunk",
                                                 "prompt_finished"}));
      // "Hel" and "lo" joined in one entry that carries the number of its last piece.
      EXPECT_EQ(read->events[2].seq, 4u);
      EXPECT_EQ(std::get<ContentPart::Text>(read->events[2].event.message_chunk()->content.kind).text, "Hello");
    }
    const pid_t pid = s.pid();
    EXPECT_TRUE(co_await adapter.close());
    s.take();
    const auto types = s.types();
    EXPECT_GE(types.size(), 2u);
    if (types.size() >= 2) {
      EXPECT_EQ(types[types.size() - 2], "agent_exited");
      EXPECT_EQ(types.back(), "session_closed");
      EXPECT_EQ((*s.first("agent_exited"))["event"]["expected"], true);
    }
    EXPECT_EQ(s.live->load(), 0u);
    EXPECT_TRUE(testing::acp::ends_soon(pid));
    for (int i = 0; i < 500 && adapter.is_running(); ++i) co_await testing::sleep_for(10ms);
    EXPECT_FALSE(adapter.is_running());
    auto after = co_await adapter.read();
    EXPECT_TRUE(!after && after.error().is<AcpError::AgentExited>());
    co_return 0;
  }());
  // The ids: 0 initialize, 1 session/new, then the loop's own from 2; the permission answer as selected.
  std::vector<Json> ids;
  for (const auto& m : s.received())
    if (m.contains("method") && m.contains("id")) ids.push_back({m["method"], m["id"]});
  EXPECT_EQ(ids, (std::vector<Json>{{"initialize", 0}, {"session/new", 1}, {"session/prompt", 2}, {"session/close", 3}}));
  const auto init = s.received("initialize").at(0)["params"];
  EXPECT_EQ(init["protocolVersion"], 1);
  EXPECT_EQ(init["clientInfo"], (Json{{"name", "quorvane-relay"}, {"version", "0.1.0"}}));
  EXPECT_EQ(init["clientCapabilities"]["terminal"], false);
  EXPECT_EQ(s.received("session/new").at(0)["params"]["mcpServers"], Json::array());
  const auto lines = s.folder.received();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"selected","optionId":"allow"}}})"),
            lines.end());
}

TEST(AcpAdapter, ReopeningReplaysBetweenTheMarkersAndNumbersFromTwo) {
  AgentSession s;
  const Json scenario = {{"replay", Json::array({chunk_update("earlier", "old_1")})},
                         {"on", on("initialize", Json::array({step("notify", {{"method", "session/update"},
                                                                              {"params", Json::object()}}),
                                                             step("request", {{"method", "fs/read_text_file"}, {"id", 50}}),
                                                             step("default")}))}};
  run([&]() -> asio::awaitable<int> {
    auto started = started_ok(co_await AcpAdapter::start(s.client(scenario), std::string("ses_old"), s.sink()));
    if (!started) co_return 0;
    EXPECT_EQ(started->session_id, "ses_old");
    EXPECT_TRUE(co_await s.until("session_opened"));
    EXPECT_EQ(s.types(), (std::vector<std::string>{"history_replay_started", "agent_message_chunk",
                                                   "history_replay_finished", "session_opened"}));
    EXPECT_EQ(s.seen.back()["event"]["mode"], "load");
    EXPECT_EQ(s.live->load(), 1u);
    EXPECT_TRUE(co_await started->adapter.prompt("again"));
    EXPECT_TRUE(co_await started->adapter.close());
    co_return 0;
  }());
  const auto loads = s.received("session/load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["id"], 1);
  EXPECT_EQ(loads[0]["params"]["sessionId"], "ses_old");
  EXPECT_EQ(s.received("session/prompt").at(0)["id"], 2);
  // The agent's request before the handshake's answer was dropped unanswered.
  for (const auto& m : s.received()) EXPECT_NE(m.value("id", Json()), 50) << m.dump();
  EXPECT_EQ(s.live->load(), 0u);
}

TEST(AcpAdapter, FailedStartsStopTheAgentAndEmitNothing) {
  auto limits = testing::acp::short_limits(20);
  struct Case {
    std::string name;
    Json scenario;
    std::optional<std::string> reopen;
    std::string message;
    std::vector<std::string> methods;  // what the agent received
  };
  const Json init_result = {{"protocolVersion", 1}, {"agentCapabilities", Json::object()}};
  const Case cases[] = {
      {"reopen without loadSession", {{"capabilities", Json::object()}}, "ses_old",
       "the agent does not support loading a session", {"initialize"}},
      {"protocol version 2", {{"protocol_version", 2}}, std::nullopt,
       "the agent speaks ACP protocol version 2; version 1 is required", {"initialize"}},
      {"an answer with a text id",
       {{"on", on("initialize", Json::array({step("send", {{"message", {{"jsonrpc", "2.0"}, {"id", "0"},
                                                                          {"result", init_result}}}})}))}},
       std::nullopt, "the agent did not answer initialize within 60 seconds", {"initialize"}},
      {"an exit before session/new is answered", {{"on", on("session/new", Json::array({step("exit", {{"code", 1}})}))}},
       std::nullopt, "the agent process has exited", {"initialize", "session/new"}},
      {"an error answer to session/load",
       {{"on", on("session/load", Json::array({step("error", {{"code", -32000}, {"message", "no such session"}})}))}},
       "ses_old", "", {"initialize", "session/load"}},
  };
  for (const auto& c : cases) {
    AgentSession s;
    run([&]() -> asio::awaitable<int> {
      auto started = co_await AcpAdapter::start(s.client(c.scenario), c.reopen, s.sink());
      EXPECT_FALSE(started) << c.name;
      if (!started) {
        if (c.message.empty()) EXPECT_TRUE(started.error().is<AcpError::Rpc>()) << c.name;
        else EXPECT_EQ(started.error().message(), c.message) << c.name;
      }
      co_return 0;
    }());
    EXPECT_FALSE(testing::acp::alive(s.pid())) << c.name;  // stopped before the start returned
    std::vector<std::string> methods;
    for (const auto& m : s.received()) methods.push_back(m.value("method", ""));
    EXPECT_EQ(methods, c.methods) << c.name;
    s.take();
    // A failed reopening keeps its replay marker; nothing else is emitted and nothing counted.
    for (const auto& t : s.types()) EXPECT_EQ(t, "history_replay_started") << c.name;
    EXPECT_EQ(s.live->load(), 0u) << c.name;
  }
}

TEST(AcpAdapter, RefusesAndDropsWhatItDoesNotServe) {
  AgentSession s;
  const Json frames = Json::array({
      step("request", {{"method", "fs/read_text_file"}, {"id", 9}, {"params", {{"path", "/etc/passwd"}}}}),
      step("request", {{"method", "session/update"}, {"id", 10}, {"params", Json::object()}}),
      step("raw", {{"text", "not json"}}),
      step("send", {{"message", {{"jsonrpc", "2.0"}}}}),
      step("update", {{"update", {{"sessionUpdate", "no_such_update"}}}}),
      step("update", {{"update", chunk_update("elsewhere")}, {"session", "ses_other"}}),
      step("notify", {{"method", "$/cancel_request"}, {"params", {{"requestId", 99}}}}),
      step("notify", {{"method", "$/cancel_request"}, {"params", "bad"}}),
      step("notify", {{"method", "session/request_permission"}, {"params", Json::object()}}),
      step("notify", {{"method", "x/unknown"}}),
      step("send", {{"message", {{"jsonrpc", "2.0"}, {"id", "2"}, {"result", Json::object()}}}}),
      step("send", {{"message", {{"jsonrpc", "2.0"}, {"id", 42}, {"result", Json::object()}}}}),
      step("permission", {{"id", 11}, {"params", {{"sessionId", "${sessionId}"}}}}),
      step("wait_answer", {{"id", 11}}),
      step("default"),
  });
  const Json scenario = {{"on", on("session/prompt", frames)}};
  run([&]() -> asio::awaitable<int> {
    auto started = started_ok(co_await AcpAdapter::start(s.client(scenario), std::nullopt, s.sink()));
    if (!started) co_return 0;
    EXPECT_TRUE(co_await started->adapter.prompt("go"));
    EXPECT_TRUE(co_await s.until("prompt_finished"));
    EXPECT_TRUE(co_await started->adapter.close());
    co_return 0;
  }());
  const auto lines = s.folder.received();
  auto has = [&](std::string_view line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has(R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found"}})"));
  EXPECT_TRUE(has(R"({"jsonrpc":"2.0","id":10,"error":{"code":-32601,"message":"Method not found"}})"));
  EXPECT_TRUE(has(R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"Invalid params"}})"));
  // Nothing else was answered: the prompt and the close are all the relay wrote after the handshake.
  std::size_t answers = 0;
  for (const auto& m : s.received()) answers += m.is_object() && !m.contains("method");
  EXPECT_EQ(answers, 3u);
  std::vector<std::pair<std::string, std::string>> undecodable;
  for (const auto& e : s.seen)
    if (s.type_of(e) == "frame_undecodable")
      undecodable.emplace_back(e["event"]["frame"].get<std::string>(), e["event"]["error"].get<std::string>());
  ASSERT_EQ(undecodable.size(), 4u);
  EXPECT_EQ(undecodable[0].first, "line");
  EXPECT_EQ(undecodable[0].second.rfind("the line is not valid JSON-RPC: ", 0), 0u) << undecodable[0].second;
  EXPECT_EQ(undecodable[1],
            (std::pair<std::string, std::string>{"line", "the message has neither a method nor an id"}));
  EXPECT_EQ(undecodable[2].first, "session_update");
  EXPECT_EQ(undecodable[3].first, "permission_request");
  EXPECT_EQ(s.count("agent_message_chunk"), 1u);  // the default "ok"; the other session's was dropped
  EXPECT_EQ(s.count("permission_requested"), 0u);
}

TEST(AcpAdapter, PermissionsAreSelectedOnlyByTheCallerWithAnOfferedOption) {
  AgentSession s;
  const Json prompt_steps = Json::array({
      step("permission", {{"id", 7}}), step("permission", {{"id", "7"}}), step("permission", {{"id", 4}}),
      step("permission", {{"id", 5}, {"session", "ses_other"}}), step("wait_answer", {{"id", 5}}),
      step("cancel_request", {{"id", 4}}), step("cancel_request", {{"id", 4}}), step("wait_answer", {{"id", 7}}),
      step("default"),
  });
  const Json scenario = {{"on", on("session/prompt", prompt_steps)}};
  run([&]() -> asio::awaitable<int> {
    auto started = started_ok(co_await AcpAdapter::start(s.client(scenario), std::nullopt, s.sink()));
    if (!started) co_return 0;
    const auto& adapter = started->adapter;
    EXPECT_TRUE(co_await adapter.prompt("go"));
    EXPECT_TRUE(co_await s.until("permission_resolved"));  // 4, withdrawn
    auto wrong = co_await adapter.respond_permission(RequestId::number(7), "nope");
    EXPECT_TRUE(!wrong && wrong.error().is<AcpError::UnknownPermissionOption>());
    auto gone = co_await adapter.respond_permission(RequestId::number(4), "allow");
    EXPECT_TRUE(!gone && gone.error().is<AcpError::PermissionNotFound>());
    EXPECT_TRUE(co_await adapter.respond_permission(RequestId::number(7), "allow"));
    EXPECT_TRUE(co_await s.until("prompt_finished"));
    // The text id "7" is still pending after its prompt has ended.
    auto read = co_await adapter.read();
    EXPECT_TRUE(read && read->view.pending_permissions.size() == 1 &&
                read->view.pending_permissions[0].request_id == RequestId::text("7"));
    auto summary = co_await adapter.summary();
    EXPECT_TRUE(summary && summary->pending_permissions == 1 && !summary->prompt_seq);
    // The close cancels it.
    EXPECT_TRUE(co_await adapter.close());
    co_return 0;
  }());
  s.take();
  const auto lines = s.folder.received();
  auto has = [&](std::string_view line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32800,"message":"Request cancelled"}})"));
  EXPECT_TRUE(has(R"({"jsonrpc":"2.0","id":5,"result":{"outcome":{"outcome":"cancelled"}}})"));
  EXPECT_TRUE(has(R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"selected","optionId":"allow"}}})"));
  EXPECT_TRUE(has(R"({"jsonrpc":"2.0","id":"7","result":{"outcome":{"outcome":"cancelled"}}})"));
  std::vector<Json> resolved;
  for (const auto& e : s.seen)
    if (s.type_of(e) == "permission_resolved")
      resolved.push_back({e["event"]["request_id"], e["event"]["resolution"]["outcome"]});
  EXPECT_EQ(resolved, (std::vector<Json>{{4, "withdrawn"}, {7, "selected"}, {"7", "cancelled"}}));
  EXPECT_EQ(s.count("permission_requested"), 3u);  // not the other session's
}

TEST(AcpAdapter, ACancelAnswersPendingPermissionsAndAPermissionWhileClosingIsCancelled) {
  AgentSession s;
  const Json scenario = {
      {"on",
       {{"session/prompt", {{"steps", Json::array({step("permission", {{"id", 20}}), step("wait_method", {{"method", "session/cancel"}}),
                                                   step("wait_answer", {{"id", 20}}), step("reply", {{"result", {{"stopReason", "cancelled"}}}})})}}},
        {"session/close", {{"steps", Json::array({step("permission", {{"id", 30}}), step("wait_answer", {{"id", 30}}),
                                                  step("default")})}}}}}};
  run([&]() -> asio::awaitable<int> {
    auto started = started_ok(co_await AcpAdapter::start(s.client(scenario), std::nullopt, s.sink()));
    if (!started) co_return 0;
    const auto& adapter = started->adapter;
    auto idle = co_await adapter.cancel();
    EXPECT_TRUE(idle && !*idle);
    auto seq = co_await adapter.prompt("go");
    EXPECT_TRUE(co_await s.until("permission_requested"));
    auto cancelled = co_await adapter.cancel();
    EXPECT_TRUE(seq && cancelled && *cancelled == *seq);
    EXPECT_TRUE(co_await s.until("prompt_finished"));
    EXPECT_TRUE(co_await adapter.close());
    co_return 0;
  }());
  s.take();
  EXPECT_EQ(s.received("session/cancel").size(), 1u);  // the cancel without a prompt wrote nothing
  const auto lines = s.folder.received();
  auto has = [&](std::string_view line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has(R"({"jsonrpc":"2.0","id":20,"result":{"outcome":{"outcome":"cancelled"}}})"));
  EXPECT_TRUE(has(R"({"jsonrpc":"2.0","id":30,"result":{"outcome":{"outcome":"cancelled"}}})"));
  EXPECT_EQ(s.types(), (std::vector<std::string>{"session_opened", "prompt_started", "permission_requested",
                                                 "cancel_requested", "permission_resolved", "prompt_finished",
                                                 "agent_exited", "session_closed"}));
}

TEST(AcpAdapter, AnAgentEndingMidPromptReleasesEverythingInOrder) {
  AgentSession s;
  const Json scenario = {
      {"on",
       {{"session/prompt", {{"steps", Json::array({step("permission", {{"id", 20}}), step("permission", {{"id", 21}}),
                                                   step("wait_method", {{"method", "session/set_config_option"}}),
                                                   step("exit", {{"code", 3}})})}}},
        {"session/set_config_option", {{"steps", Json::array()}}}}}};
  run([&]() -> asio::awaitable<int> {
    auto started = started_ok(co_await AcpAdapter::start(s.client(scenario), std::nullopt, s.sink()));
    if (!started) co_return 0;
    const auto& adapter = started->adapter;
    EXPECT_TRUE(co_await adapter.prompt("go"));
    EXPECT_TRUE(co_await s.until("permission_requested", 2));
    auto change = co_await adapter.set_config_option("think", true);
    EXPECT_TRUE(!change && change.error().is<AcpError::AgentExited>());
    EXPECT_TRUE(co_await s.until("agent_exited"));
    for (int i = 0; i < 500 && adapter.is_running(); ++i) co_await testing::sleep_for(10ms);
    EXPECT_FALSE(adapter.is_running());
    auto late = co_await adapter.prompt("late");
    EXPECT_TRUE(!late && late.error().is<AcpError::AgentExited>());
    co_return 0;
  }());
  EXPECT_EQ(s.types(), (std::vector<std::string>{"session_opened", "prompt_started", "permission_requested",
                                                 "permission_requested", "prompt_failed", "permission_resolved",
                                                 "permission_resolved", "agent_exited"}));
  EXPECT_EQ(s.seen[5]["event"]["request_id"], 20);
  EXPECT_EQ(s.seen[6]["event"]["request_id"], 21);
  const auto& exited = s.seen.back()["event"];
  EXPECT_EQ(exited["expected"], false);
  EXPECT_EQ(exited["exit"]["code"], 3);
  EXPECT_EQ(s.live->load(), 0u);
}

// A real agent's client whose writes of one method throw: a fault inside the
// loop, which no agent can cause.
class ThrowingWrites : public AcpClient {
 public:
  ThrowingWrites(std::unique_ptr<AcpClient> inner, std::string method)
      : inner_(std::move(inner)), method_(std::move(method)) {}
  config::AgentKind kind() const override { return inner_->kind(); }
  const filesystem::ResolvedMountPath& dir() const override { return inner_->dir(); }
  asio::awaitable<AcpStatus> start() override { return inner_->start(); }
  asio::awaitable<AcpStatus> send(std::string line) override {
    if (line.find(method_) != std::string::npos) throw std::runtime_error("a write failed oddly");
    return inner_->send(std::move(line));
  }
  std::optional<ClientEvent> try_recv() override { return inner_->try_recv(); }
  asio::awaitable<std::optional<ClientEvent>> recv_until(Clock::time_point deadline) override {
    return inner_->recv_until(deadline);
  }
  void set_wake(std::shared_ptr<events::WakeSignal> wake) override { inner_->set_wake(std::move(wake)); }
  asio::awaitable<AcpExit> stop() override { return inner_->stop(); }

 private:
  std::unique_ptr<AcpClient> inner_;
  std::string method_;
};

TEST(AcpAdapter, AFaultInsideTheLoopEndsTheSessionAsTheAgentsDeathWould) {
  AgentSession s;
  const Json scenario = {{"on", {{"session/prompt", {{"steps", Json::array({step("permission", {{"id", 20}})})}}}}}};
  run([&]() -> asio::awaitable<int> {
    auto client = std::make_unique<ThrowingWrites>(s.client(scenario), "session/set_config_option");
    auto started = started_ok(co_await AcpAdapter::start(std::move(client), std::nullopt, s.sink()));
    if (!started) co_return 0;
    const auto& adapter = started->adapter;
    EXPECT_TRUE(co_await adapter.prompt("go"));
    EXPECT_TRUE(co_await s.until("permission_requested"));
    // The command in hand when the pass fails gets its error, and so does every later one.
    auto change = co_await adapter.set_config_option("think", true);
    EXPECT_TRUE(!change && change.error().is<AcpError::AgentExited>());
    EXPECT_TRUE(co_await s.until("agent_exited"));
    for (int i = 0; i < 500 && adapter.is_running(); ++i) co_await testing::sleep_for(10ms);
    EXPECT_FALSE(adapter.is_running());
    auto late = co_await adapter.read();
    EXPECT_TRUE(!late && late.error().is<AcpError::AgentExited>());
    co_return 0;
  }());
  EXPECT_EQ(s.types(), (std::vector<std::string>{"session_opened", "prompt_started", "permission_requested",
                                                 "prompt_failed", "permission_resolved", "agent_exited"}));
  EXPECT_EQ(s.seen[3]["event"]["error"]["kind"], "agent_exited");
  const auto& exited = s.seen.back()["event"];
  EXPECT_EQ(exited["expected"], false);
  EXPECT_EQ(exited["exit"]["code"], 0);  // stopped: its input closed, it ended by itself
  EXPECT_EQ(s.live->load(), 0u);
  EXPECT_TRUE(testing::acp::ends_soon(s.pid()));
}

TEST(AcpAdapter, AStartWhoseIdIsRefusedStopsTheAgentBeforeAnyEvent) {
  AgentSession s;
  const Json scenario = {{"session_id", "ses_taken"}};
  std::string asked;
  run([&]() -> asio::awaitable<int> {
    SessionClaim claim = [&](std::string id) -> asio::awaitable<bool> {
      asked = std::move(id);
      co_return false;
    };
    auto started = co_await AcpAdapter::start(s.client(scenario), std::nullopt, s.sink(),
                                              std::move(claim));
    EXPECT_TRUE(!started && started.error().is<AcpError::AgentExited>());
    co_return 0;
  }());
  EXPECT_EQ(asked, "ses_taken");
  s.take();
  EXPECT_TRUE(s.seen.empty());
  EXPECT_EQ(s.live->load(), 0u);
  EXPECT_TRUE(testing::acp::ends_soon(s.pid()));
}

TEST(AcpAdapter, ClosingJoinsWaitersAndStopsTheAgentAtTheRightMoment) {
  auto limits = testing::acp::short_limits(600);  // the close answer waits 3 s, the stop grace 1.8 s
  struct Case {
    std::string name;
    Json scenario;
    std::size_t close_requests;
    std::optional<int> signal;  // how the agent ended
    bool drop_handles = false;
    bool two_waiters = false;
  };
  const Case cases[] = {
      {"closing capability", Json::object(), 1, std::nullopt},
      {"no closing capability", {{"capabilities", {{"loadSession", true}, {"sessionCapabilities", Json::object()}}}}, 0,
       std::nullopt},
      {"two waiters, an answer after 0.3 s",
       {{"on", on("session/close", Json::array({step("sleep", {{"ms", 300}}), step("default")}))}}, 1, std::nullopt,
       false, true},
      {"an agent ignoring its end of input", {{"on_eof", "ignore"}, {"capabilities", Json::object()}}, 0, 9},
      {"a grandchild holding standard error",
       {{"on_start", Json::array({step("spawn", {{"group", "new"}, {"hold", Json::array({"stderr"})}})})}}, 1,
       std::nullopt},
      {"every handle dropped", Json::object(), 1, std::nullopt, true},
  };
  for (const auto& c : cases) {
    AgentSession s;
    testing::acp::KillOnExit cleanup;
    run([&]() -> asio::awaitable<int> {
      auto started = started_ok(co_await AcpAdapter::start(s.client(c.scenario), std::nullopt, s.sink()));
      if (!started) co_return 0;
      cleanup.pids = s.folder.spawned();
      const auto begun = Clock::now();
      if (c.drop_handles) {
        started->adapter = AcpAdapter(nullptr);  // the only handle goes
        EXPECT_TRUE(co_await s.until("session_closed")) << c.name;
      } else if (!c.two_waiters) {
        EXPECT_TRUE(co_await started->adapter.close()) << c.name;
      } else {
        // Both answered once the close has finished (the agent takes 0.3 s to answer).
        auto adapter = started->adapter;
        int done = 0;
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [&, adapter]() -> asio::awaitable<void> {
          EXPECT_TRUE(co_await adapter.close()) << c.name;
          ++done;
        }, asio::detached);
        EXPECT_TRUE(co_await adapter.close()) << c.name;
        for (int i = 0; i < 500 && done == 0; ++i) co_await testing::sleep_for(10ms);
        EXPECT_EQ(done, 1) << c.name;
      }
      // Never the close answer's whole 3 s: stopped at once, on the answer, or after the 1.8 s grace.
      EXPECT_LT(Clock::now() - begun, 2500ms) << c.name;
      co_return 0;
    }());
    s.take();
    EXPECT_EQ(s.received("session/close").size(), c.close_requests) << c.name;
    const auto types = s.types();
    ASSERT_GE(types.size(), 2u) << c.name;
    EXPECT_EQ(types[types.size() - 2], "agent_exited") << c.name;
    EXPECT_EQ(types.back(), "session_closed") << c.name;
    const auto& exited = s.seen[s.seen.size() - 2]["event"];
    EXPECT_EQ(exited["expected"], true) << c.name;
    EXPECT_EQ(exited["exit"]["signal"], c.signal ? Json(*c.signal) : Json()) << c.name;
    EXPECT_EQ(s.live->load(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace relay::plugins::opencode_acp::acp
