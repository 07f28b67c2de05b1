// Coding-agent sessions through the real `serve` under an agent that
// misbehaves or talks without pause: an agent that reuses a running session's
// id, agents that flood the relay with updates while other callers are
// served and a slow event sink overflows, and a fault inside the reader of an
// agent's output.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/opencode_acp/acp_serve.hpp"
#include "support/process_groups.hpp"
#include "support/text.hpp"

namespace relay::testing::acp_serve {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBase = AcpServe::kBase;

Json cwd(const std::string& path) { return Json{{"cwd", {{"mount", "work"}, {"path", path}}}}; }

Json step(const std::string& name, Json extra = Json::object()) {
  extra["do"] = name;
  return extra;
}

// A handler that sleeps `ms` before its default answer.
Json slow(int ms) { return {{"steps", Json::array({step("sleep", {{"ms", ms}}), step("default")})}}; }

// The events of `session_id` among `events`.
std::vector<Json> of_session(const std::vector<Json>& events, const std::string& session_id) {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e.value("session_id", "") == session_id) out.push_back(e);
  return out;
}

std::size_t count_type(const std::vector<Json>& events, std::string_view type) {
  std::size_t n = 0;
  for (const auto& e : events) n += e["envelope"]["event"].value("type", "") == type;
  return n;
}

// The first entry of a session view's event log of `type`, or null.
Json logged(const Json& session, std::string_view type) {
  for (const auto& e : session["events"])
    if (e["event"].value("type", "") == type) return e;
  return Json();
}

// One call and how long it took to be answered.
struct Timed {
  HttpReply reply;
  std::chrono::milliseconds took;
};
Timed timed(const AcpServe& s, const std::string& method, const std::string& target,
            const std::optional<Json>& body = {}) {
  const auto began = Clock::now();
  HttpReply reply = s.call(method, target, body);
  return {std::move(reply), std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began)};
}

TEST(AcpServeLoadTest, AStartWhoseAgentReusesARunningSessionsIdIsRefused) {
  AcpServe s;
  ASSERT_TRUE(s.start());
  EventSink sink(s);
  s.dir("first", {{"session_id", "ses_dup"}, {"on", {{"session/prompt", slow(1500)}}}});
  auto second = s.dir("second", {{"session_id", "ses_dup"}});
  ASSERT_EQ(s.start_session("first").status, 201u);
  ASSERT_EQ(s.call("POST", kBase + "/sessions/ses_dup/prompt", Json{{"text", "one"}}).status, 202u);

  // While the first session prompts, a second agent names the same session.
  auto refused = s.start_session("second");
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body,
            R"({"error":{"code":"session_running","message":"session 'ses_dup' is already running on this relay"}})");
  // A reopen of the running id is refused with the same answer, before any agent starts.
  auto reopened = s.call("POST", kBase + "/sessions/ses_dup/open", cwd("second"));
  EXPECT_EQ(reopened.status, 409u);
  EXPECT_EQ(reopened.body, refused.body);
  const auto second_groups = s.agent_groups(second);
  ASSERT_EQ(second_groups.size(), 1u);
  EXPECT_TRUE(group_gone_soon(second_groups[0], 10s)) << "the refused start's agent still runs";

  // The first session is untouched: its prompt ends, it takes another, it is the only one listed.
  auto events = sink.events_until([](const auto& got) { return count_type(got, "prompt_finished") >= 1; });
  EXPECT_EQ(count_type(events, "prompt_finished"), 1u);
  ASSERT_EQ(s.call("POST", kBase + "/sessions/ses_dup/prompt", Json{{"text", "two"}}).status, 202u);
  events = sink.events_until([](const auto& got) { return count_type(got, "prompt_finished") >= 2; });
  const auto mine = of_session(events, "ses_dup");
  EXPECT_EQ(event_types(mine),
            (std::vector<std::string>{"session_opened", "prompt_started", "agent_message_chunk", "prompt_finished",
                                      "prompt_started", "agent_message_chunk", "prompt_finished"}));
  for (std::size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(mine[i]["envelope"]["seq"], i + 1);  // one numbering
  auto agents = s.call("GET", kBase + "/agents");
  ASSERT_EQ(body_of(agents)["agents"].size(), 1u) << agents.body;
  EXPECT_EQ(body_of(agents)["agents"][0]["cwd"]["path"], "first");
  EXPECT_EQ(s.live_sessions(), 1u);
  for (pid_t group : s.agent_groups(s.work() / "first")) EXPECT_FALSE(group_gone(group)) << "the first agent was stopped";
}

// Agents that write their updates in large batches built beforehand keep
// their pipes full, so the relay, not the agents, sets the pace, and the
// queues of the registered sinks (which never answer) overflow. The bound
// holds on a loaded two-core machine with the sanitizers and the signing
// client's own start inside each call; the streams run until cancelled.
constexpr auto kAnswered = 2500ms;
constexpr int kFloods = 3;
constexpr int kHungSinks = 3;
constexpr int kStreamUpdates = 50'000'000;
constexpr int kBatch = 10'000;

// One call launched now, and when.
struct Probe {
  std::string what;
  Clock::time_point sent;
  std::unique_ptr<PeerProcess> client;
};

TEST(AcpServeLoadTest, FloodingAgentsLeaveEveryOtherCallerServed) {
  AcpServe s;
  ASSERT_TRUE(s.start());
  // Sinks that never answer: every event past their queues is dropped.
  std::vector<std::unique_ptr<EventSink>> sinks;
  for (int i = 0; i < kHungSinks; ++i)
    sinks.push_back(std::make_unique<EventSink>(s, "hung" + std::to_string(i), true));
  const Json chunk = {{"sessionUpdate", "agent_message_chunk"}, {"messageId", "m1"},
                      {"content", {{"type", "text"}, {"text", "."}}}};
  const Json flood = {{"on", {{"session/prompt",
                               {{"steps", Json::array({step("stream", {{"count", kStreamUpdates},
                                                                       {"chunk", kBatch},
                                                                       {"update", chunk}}),
                                                       step("default")})}}}}}};
  std::vector<std::string> floods;
  std::vector<fs::path> flood_dirs;
  std::vector<std::uint64_t> prompt_seqs;
  for (int i = 0; i < kFloods; ++i) {
    Json scenario = flood;
    scenario["session_id"] = "ses_flood_" + std::to_string(i);
    floods.push_back(scenario["session_id"]);
    flood_dirs.push_back(s.dir("flood" + std::to_string(i), scenario));
    ASSERT_EQ(s.start_session("flood" + std::to_string(i)).status, 201u);
  }
  s.dir("other", {{"session_id", "ses_other"}});
  ASSERT_EQ(s.start_session("other").status, 201u);
  for (const auto& id : floods) {
    auto prompted = s.call("POST", kBase + "/sessions/" + id + "/prompt", Json{{"text", "talk"}});
    ASSERT_EQ(prompted.status, 202u);
    prompt_seqs.push_back(body_of(prompted)["prompt_seq"].get<std::uint64_t>());
  }

  // Rounds of calls at once, each answered in time and while every stream runs.
  std::chrono::milliseconds slowest{0};
  std::string slowest_what;
  std::vector<Probe> probes;
  auto launch = [&](std::string what, const std::string& method, const std::string& target,
                    std::optional<Json> body = std::nullopt) {
    probes.push_back({std::move(what), Clock::now(), s.call_async(method, target, body)});
  };
  // The answers in launch order; none when a call went unanswered (long past the bound).
  auto answers = [&](unsigned status) -> std::optional<std::vector<HttpReply>> {
    std::vector<HttpReply> out;
    for (auto& probe : probes) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - probe.sent);
      auto answer = answer_of(*probe.client, std::max(0ms, kAnswered + 5s - waited));
      EXPECT_TRUE(answer) << probe.what << " was not answered within " << (kAnswered + 5s).count() << " ms";
      if (!answer) return std::nullopt;
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - probe.sent);
      EXPECT_LT(took, kAnswered) << probe.what;
      if (took > slowest) {
        slowest = took;
        slowest_what = probe.what;
      }
      EXPECT_EQ(answer->status, probe.what.ends_with("prompt") ? 202u : status) << probe.what << ": " << answer->body;
      out.push_back(std::move(*answer));
    }
    probes.clear();
    return out;
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& id : floods) launch(id + " read", "GET", kBase + "/sessions/" + id);
    launch("agents", "GET", kBase + "/agents");
    launch("other read", "GET", kBase + "/sessions/ses_other");
    launch("other prompt", "POST", kBase + "/sessions/ses_other/prompt", Json{{"text", "meanwhile"}});
    auto got = answers(200);
    if (!got) return;
    for (std::size_t i = 0; i < floods.size(); ++i) {
      const Json read = body_of((*got)[i]);
      ASSERT_TRUE(read.is_object());
      EXPECT_EQ(read["session"]["status"], "prompting") << floods[i] << ": the read came after the stream";
      // The first round may come before an agent's first batch; the later ones come during the stream.
      if (round > 0) {
        EXPECT_GT(read["session"]["last_seq"].get<std::uint64_t>(), prompt_seqs[i]) << floods[i];
      }
    }
    const Json listed = body_of((*got)[floods.size()]);
    ASSERT_TRUE(listed.is_object());
    EXPECT_EQ(listed["agents"].size(), floods.size() + 1) << listed.dump();
  }
  // Each cancel reaches its agent mid-stream.
  for (const auto& id : floods) launch(id + " cancel", "POST", kBase + "/sessions/" + id + "/cancel");
  auto cancelled = answers(200);
  if (!cancelled) return;
  for (std::size_t i = 0; i < floods.size(); ++i)
    EXPECT_EQ(body_of((*cancelled)[i])["prompt_seq"], prompt_seqs[i]) << floods[i] << ": the prompt ended first";

  // Every update each agent wrote is in its session's log, in the one message it streamed.
  for (std::size_t i = 0; i < floods.size(); ++i) {
    Json session, finished;
    for (int tries = 0; tries < 600 && finished.is_null(); ++tries) {
      auto read = s.call("GET", kBase + "/sessions/" + floods[i]);
      ASSERT_EQ(read.status, 200u);
      session = body_of(read)["session"];
      finished = logged(session, "prompt_finished");
      if (finished.is_null()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(finished.is_null()) << floods[i] << ": the prompt did not end";
    EXPECT_EQ(finished["event"]["stop_reason"], "cancelled");
    int sent = -1;
    for (const auto& entry : s.transcript(flood_dirs[i]))
      if (entry.value("what", "") == "stream") {
        EXPECT_TRUE(entry.value("stopped", false)) << floods[i] << ": the stream was not cut short";
        sent = entry.value("sent", -1);
      }
    std::size_t text = 0, cancels = 0;
    for (const auto& e : session["events"]) {
      const std::string type = e["event"].value("type", "");
      if (type == "agent_message_chunk") text += e["event"]["content"]["text"].get<std::string>().size();
      cancels += type == "cancel_requested";
    }
    EXPECT_EQ(text, static_cast<std::size_t>(sent)) << floods[i];
    EXPECT_EQ(session["last_seq"].get<std::uint64_t>(), prompt_seqs[i] + sent + cancels + 1) << floods[i];
  }
  std::cout << "answers while " << kFloods << " agents flood the relay: slowest " << slowest.count() << " ms ("
            << slowest_what << ")\n";
}

TEST(AcpServeLoadTest, TheListOfAgentsShowsABusySessionAsItLastAnswered) {
  AcpServe s;
  ASSERT_TRUE(s.start());
  EventSink sink(s);
  const auto resume = s.work() / "resume";
  // After the option change the agent reads no more input until `resume` exists: the
  // next prompt's write then holds the session's actor (for at most the stall limit).
  s.dir("stuck", {{"session_id", "ses_stuck"},
                  {"on", {{"session/set_config_option",
                           {{"steps", Json::array({step("pause_input", {{"until", resume.string()}}),
                                                   step("default")})}}}}}});
  s.dir("free", {{"session_id", "ses_free"}});
  ASSERT_EQ(s.start_session("stuck").status, 201u);
  ASSERT_EQ(s.start_session("free").status, 201u);
  ASSERT_EQ(s.call("POST", kBase + "/sessions/ses_stuck/config",
                   Json{{"config_id", "think"}, {"value", {{"type", "boolean"}, {"value", true}}}})
                .status,
            200u);
  auto prompt = s.call_async("POST", kBase + "/sessions/ses_stuck/prompt", Json{{"text", std::string(512 * 1024, 'p')}});
  sink.events_until([](const auto& got) { return has_event(of_session(got, "ses_stuck"), "prompt_started"); });
  ASSERT_TRUE(has_event(of_session(sink.received(), "ses_stuck"), "prompt_started"));

  // The stuck session cannot answer; it is listed as it was last seen (idle), the other as it is.
  auto agents = timed(s, "GET", kBase + "/agents");
  EXPECT_LT(agents.took, kAnswered);
  const Json listed = body_of(agents.reply)["agents"];
  ASSERT_EQ(listed.size(), 2u) << agents.reply.body;
  EXPECT_EQ(listed[0]["session_id"], "ses_free");
  EXPECT_EQ(listed[1]["session_id"], "ses_stuck");
  EXPECT_EQ(listed[1]["status"], "idle");
  EXPECT_FALSE(answer_of(*prompt, 0ms)) << "the actor was not held";

  std::ofstream(resume).put('\n');
  auto accepted = answer_of(*prompt, 20s);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 202u) << accepted->body;
  sink.events_until([](const auto& got) { return has_event(of_session(got, "ses_stuck"), "prompt_finished"); });
  agents = timed(s, "GET", kBase + "/agents");
  EXPECT_EQ(body_of(agents.reply)["agents"].size(), 2u) << agents.reply.body;
}

TEST(AcpServeLoadTest, AReaderFaultEndsTheSessionAndAnswersTheWaitingCommand) {
  AcpServe s;
  constexpr std::string_view kMarker = "reader-fault-now";
  Options options;
  options.env["QUORVANE_RELAY_TEST_ACP_READER_FAULT"] = std::string(kMarker);
  ASSERT_TRUE(s.start(options));
  EventSink sink(s);
  // The prompt is never answered; the option change makes the agent write the line the reader throws at.
  auto dir = s.dir(
      "fault",
      {{"session_id", "ses_fault"},
       {"on",
        {{"session/prompt", {{"steps", Json::array()}}},
         {"session/set_config_option",
          {{"steps", Json::array({step("send", {{"message",
                                                 {{"jsonrpc", "2.0"},
                                                  {"method", "x/note"},
                                                  {"params", {{"text", std::string(kMarker)}}}}}})})}}}}}});
  ASSERT_EQ(s.start_session("fault").status, 201u);
  ASSERT_EQ(s.call("POST", kBase + "/sessions/ses_fault/prompt", Json{{"text", "wait"}}).status, 202u);

  auto change = s.call_async("POST", kBase + "/sessions/ses_fault/config",
                             Json{{"config_id", "model"}, {"value", {{"type", "value_id"}, {"value", "deep"}}}});
  auto answer = answer_of(*change, 20s);
  ASSERT_TRUE(answer) << "the waiting command was never answered";
  EXPECT_EQ(answer->status, 404u);
  EXPECT_EQ(answer->body, R"({"error":{"code":"session_not_running","message":"the agent process has exited"}})");

  auto events = of_session(sink.events_until([](const auto& got) { return has_event(got, "agent_exited"); }),
                           "ses_fault");
  EXPECT_EQ(event_types(events),
            (std::vector<std::string>{"session_opened", "prompt_started", "prompt_failed", "agent_exited"}));
  if (events.size() == 4) {
    EXPECT_EQ(events[2]["envelope"]["event"]["error"]["kind"], "agent_exited");
    const Json exited = events[3]["envelope"]["event"];
    EXPECT_EQ(exited["expected"], false);
    EXPECT_EQ(exited["exit"]["signal"], 9) << exited.dump();  // the group was killed
  }
  EXPECT_EQ(s.call("GET", kBase + "/sessions/ses_fault").status, 404u);
  EXPECT_EQ(s.live_sessions(), 0u);
  for (pid_t group : s.agent_groups(dir)) EXPECT_TRUE(group_gone_soon(group, 10s));
  const std::string log = s.server().log();
  EXPECT_EQ(count_of(log, "background task failed"), 1u) << log;
  EXPECT_NE(log.find("acp.reader"), std::string::npos);
  EXPECT_NE(log.find("injected reader fault"), std::string::npos);
}

}  // namespace
}  // namespace relay::testing::acp_serve
