// The coding-agent registry through the real `serve` under concurrent
// requests and real faults: the session limit, reads and listings during a
// slow start, a hung start beside a good one, a reopen during its id's close,
// two prompts at once, an agent that dies, a caller that leaves mid-start,
// and a killed `serve`.
#include <signal.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/opencode_acp/acp_serve.hpp"
#include "support/process_groups.hpp"

namespace relay::testing::acp_serve {
namespace {

using namespace std::chrono_literals;

const std::string kBase = AcpServe::kBase;

Json cwd(const std::string& path) { return Json{{"cwd", {{"mount", "work"}, {"path", path}}}}; }

// A handler that sleeps `ms` before its default answer.
Json slow(int ms) { return {{"steps", Json::array({{{"do", "sleep"}, {"ms", ms}}, {{"do", "default"}}})}}; }

// Waits until the agents of `dir` have started `n` processes.
bool agents_started(const AcpServe& s, const fs::path& dir, std::size_t n, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (s.agent_groups(dir).size() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(AcpServeConcurrencyTest, OneSessionAtMostStartsOneAtATimeAndAnExitFreesTheSlot) {
  AcpServe s;
  ASSERT_TRUE(s.start({.max_sessions = 1}));
  auto dir = s.dir("one", {{"on", {{"initialize", slow(500)}}}});

  // Two starts at once: the one that finds the other's place taken is refused.
  auto a = s.call_async("POST", kBase + "/sessions", cwd("one"));
  auto b = s.call_async("POST", kBase + "/sessions", cwd("one"));
  auto ra = answer_of(*a, 30s), rb = answer_of(*b, 30s);
  ASSERT_TRUE(ra && rb);
  const std::multiset<unsigned> statuses{ra->status, rb->status};
  EXPECT_EQ(statuses, (std::multiset<unsigned>{201, 409}));
  const auto& refused = ra->status == 409 ? *ra : *rb;
  EXPECT_EQ(refused.body, R"({"error":{"code":"capacity_reached","message":"1 OpenCode agents are already running; )"
                          R"(close one first"}})");
  EXPECT_EQ(s.agent_groups(dir).size(), 1u);  // the refused start ran no agent

  // The agent dies: the session is gone, the slot free, no process left.
  auto record = s.transcript(dir);
  ASSERT_FALSE(record.empty());
  const pid_t pid = record[0].at("pid").get<pid_t>();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(group_gone_soon(record[0].at("pgid").get<pid_t>(), 10s));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = s.call("GET", kBase + "/sessions/ses_fake_1").status == 404;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(s.call("GET", kBase + "/agents").body, R"({"agents":[]})");
  EXPECT_EQ(s.live_sessions(), 0u);
  auto again = s.start_session("one");
  EXPECT_EQ(again.status, 201u) << again.body;
  EXPECT_EQ(s.live_sessions(), 1u);

  // Listings run at most `max_sessions` agents at once: the second waits for the first to end.
  auto listing = s.dir("listing", {{"on", {{"session/list", slow(700)}}}});
  auto l1 = s.call_async("GET", kBase + "/sessions?mount=work&path=listing");
  auto l2 = s.call_async("GET", kBase + "/sessions?mount=work&path=listing");
  auto r1 = answer_of(*l1, 30s), r2 = answer_of(*l2, 30s);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->status, 200u) << r1->body;
  EXPECT_EQ(r2->status, 200u) << r2->body;
  std::vector<std::string> kinds;
  for (const auto& entry : s.transcript(listing)) {
    const std::string kind = entry.value("kind", "");
    if (kind == "start" || kind == "exit") kinds.push_back(kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"start", "exit", "start", "exit"}));
}

TEST(AcpServeConcurrencyTest, ReadsAndListingsDoNotWaitForASlowStart) {
  AcpServe s;
  ASSERT_TRUE(s.start());
  ASSERT_EQ(s.start_session("").status, 201u);
  auto slow_dir = s.dir("slow", {{"session_id", "ses_slow"}, {"on", {{"initialize", slow(4000)}}}});
  auto start = s.call_async("POST", kBase + "/sessions", cwd("slow"));
  ASSERT_TRUE(agents_started(s, slow_dir, 1));

  EXPECT_EQ(s.call("GET", kBase + "/sessions/ses_fake_1").status, 200u);
  auto agents = s.call("GET", kBase + "/agents");
  EXPECT_EQ(body_of(agents)["agents"].size(), 1u) << agents.body;  // the slow one is not registered yet
  EXPECT_EQ(s.call("GET", kBase + "/sessions?mount=work").status, 200u);
  EXPECT_EQ(s.call("POST", kBase + "/sessions/ses_fake_1/prompt", Json{{"text", "meanwhile"}}).status, 202u);
  EXPECT_FALSE(answer_of(*start, 0ms)) << "the start answered before the reads";

  auto started = answer_of(*start, 30s);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 201u) << started->body;
  EXPECT_EQ(body_of(s.call("GET", kBase + "/agents"))["agents"].size(), 2u);
}

TEST(AcpServeConcurrencyTest, AStartWhoseHandshakeHangsHoldsOnlyItsOwnStart) {
  AcpServe s;
  ASSERT_TRUE(s.start({.second_ms = 150}));  // 60 s of the runtime are 9 s here
  auto hung_dir = s.dir("hung", {{"on", {{"initialize", {{"steps", Json::array()}}}}}});
  s.dir("good", {{"session_id", "ses_good"}});
  auto hung = s.call_async("POST", kBase + "/sessions", cwd("hung"));
  ASSERT_TRUE(agents_started(s, hung_dir, 1));

  // The good start runs beside the hung one and is answered long before the hung one's limit.
  const auto sent = std::chrono::steady_clock::now();
  auto good = s.start_session("good");
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(good.status, 201u) << good.body;
  EXPECT_LT(took, 4s);
  EXPECT_FALSE(answer_of(*hung, 0ms)) << "the hung start was answered first";
  EXPECT_EQ(body_of(s.call("GET", kBase + "/agents"))["agents"].size(), 1u);

  auto timed_out = answer_of(*hung, 40s);
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->status, 504u) << timed_out->body;
  EXPECT_NE(timed_out->body.find("did not answer initialize within 60 seconds"), std::string::npos)
      << timed_out->body;
  for (pid_t group : s.agent_groups(hung_dir)) EXPECT_TRUE(group_gone_soon(group, 10s));
}

TEST(AcpServeConcurrencyTest, AReopenDuringTheCloseOfItsIdWaitsForTheOldAgentToEnd) {
  AcpServe s;
  Options options;
  options.second_ms = std::nullopt;  // the close's own limits, 5 s for the answer and 3 s of grace
  options.env["FAKE_ACP_TIMES"] = "1";
  ASSERT_TRUE(s.start(options));
  EventSink sink(s);
  // Slow to stop: it answers the close late and lingers after its input ends,
  // within the close's limits, so it exits by itself.
  auto dir = s.dir("slow", {{"session_id", "ses_slow"},
                            {"on", {{"session/close", slow(2000)}}},
                            {"on_eof", Json::array({{{"do", "sleep"}, {"ms", 1500}}})}});
  ASSERT_EQ(s.start_session("slow").status, 201u);

  auto close = s.call_async("POST", kBase + "/sessions/ses_slow/close");
  for (int i = 0; i < 400; ++i) {
    bool asked = false;
    for (const auto& entry : s.transcript(dir))
      asked = asked || entry.value("line", "").find("\"session/close\"") != std::string::npos;
    if (asked) break;
    std::this_thread::sleep_for(10ms);
  }
  // The close is under way: the reopen waits for it, then starts the one agent of the id.
  auto reopened = s.call("POST", kBase + "/sessions/ses_slow/open", cwd("slow"));
  EXPECT_EQ(reopened.status, 201u) << reopened.body;
  auto closed = answer_of(*close, 30s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->body, R"({"closed":true})");

  // The real processes: the second agent started after the first had exited, which is gone.
  std::vector<Json> starts, exits;
  for (const auto& entry : s.transcript(dir)) {
    if (entry.value("kind", "") == "start") starts.push_back(entry);
    if (entry.value("kind", "") == "exit") exits.push_back(entry);
  }
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_GE(exits.size(), 1u) << "the first agent did not exit by itself";
  EXPECT_LT(exits[0].at("t").get<double>(), starts[1].at("t").get<double>()) << "two agents of one id ran at once";
  EXPECT_TRUE(group_gone(starts[0].at("pgid").get<pid_t>()));
  EXPECT_FALSE(group_gone(starts[1].at("pgid").get<pid_t>()));

  // Every event of the old session reached the sink before the new session's first.
  auto events = sink.events_until([](const auto& got) {
    std::size_t opened = 0, closed = 0;
    for (const auto& e : got) {
      opened += e["envelope"]["event"].value("type", "") == "session_opened";
      closed += e["envelope"]["event"].value("type", "") == "session_closed";
    }
    return opened >= 2 && closed >= 1;
  });
  EXPECT_EQ(event_types(events),
            (std::vector<std::string>{"session_opened", "agent_exited", "session_closed", "history_replay_started",
                                      "history_replay_finished", "session_opened"}));
  auto agents = s.call("GET", kBase + "/agents");
  EXPECT_EQ(body_of(agents)["agents"].size(), 1u) << agents.body;
  EXPECT_EQ(s.live_sessions(), 1u);
}

TEST(AcpServeConcurrencyTest, TwoPromptsAtOnceGiveOneAcceptedAndOneInFlight) {
  AcpServe s;
  ASSERT_TRUE(s.start());
  s.dir("busy", {{"on", {{"session/prompt", slow(5000)}}}});
  ASSERT_EQ(s.start_session("busy").status, 201u);
  auto a = s.call_async("POST", kBase + "/sessions/ses_fake_1/prompt", Json{{"text", "one"}});
  auto b = s.call_async("POST", kBase + "/sessions/ses_fake_1/prompt", Json{{"text", "two"}});
  auto ra = answer_of(*a, 30s), rb = answer_of(*b, 30s);
  ASSERT_TRUE(ra && rb);
  const auto& accepted = ra->status == 202 ? *ra : *rb;
  const auto& refused = ra->status == 202 ? *rb : *ra;
  EXPECT_EQ(accepted.status, 202u);
  EXPECT_EQ(accepted.body, R"({"prompt_seq":2})");
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body,
            R"({"error":{"code":"prompt_in_flight","message":"a prompt is already running in this session"}})");
  // A cancel while the prompt runs names it.
  auto cancelled = s.call("POST", kBase + "/sessions/ses_fake_1/cancel", std::nullopt);
  EXPECT_EQ(cancelled.body, R"({"prompt_seq":2})");
}

TEST(AcpServeConcurrencyTest, AStartWhoseCallerLeavesRunsToItsEnd) {
  AcpServe s;
  ASSERT_TRUE(s.start());
  auto dir = s.dir("late", {{"session_id", "ses_late"}, {"on", {{"initialize", slow(1500)}}}});
  {
    auto start = s.call_async("POST", kBase + "/sessions", cwd("late"));
    ASSERT_TRUE(agents_started(s, dir, 1));
  }  // the client is killed mid-start
  bool listed = false;
  for (int i = 0; i < 300 && !listed; ++i) {
    listed = s.call("GET", kBase + "/agents").body.find("ses_late") != std::string::npos;
    if (!listed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(listed) << "the abandoned start was not registered";
  EXPECT_EQ(s.call("POST", kBase + "/sessions/ses_late/close", std::nullopt).body, R"({"closed":true})");
  for (pid_t group : s.agent_groups(dir)) EXPECT_TRUE(group_gone_soon(group, 10s));
}

TEST(AcpServeConcurrencyTest, NoAgentOutlivesAKilledServe) {
  AcpServe s;
  ASSERT_TRUE(s.start());
  ASSERT_EQ(s.start_session("").status, 201u);
  auto reopened = s.call("POST", kBase + "/sessions/ses_stored/open", cwd(""));
  ASSERT_EQ(reopened.status, 201u) << reopened.body;
  EXPECT_EQ(body_of(reopened)["session"]["session_id"], "ses_stored");
  const auto groups = s.agent_groups(s.work());
  ASSERT_EQ(groups.size(), 2u);
  s.server().process().kill();
  for (pid_t group : groups) EXPECT_TRUE(group_gone_soon(group, 10s)) << "agent group " << group;
}

}  // namespace
}  // namespace relay::testing::acp_serve
