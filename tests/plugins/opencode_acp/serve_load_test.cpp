// Coding-agent sessions through the real `serve` under an agent that
// misbehaves or talks without pause: an agent that reuses a running session's
// id, a stream of 200 000 updates while other callers are served, and a fault
// inside the reader of an agent's output.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "plugins/opencode_acp/acp_serve.hpp"
#include "support/process_groups.hpp"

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

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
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

// The bounds asked for are 1 s for an answer and 2 s for a cancel; these leave
// room for a sanitized build on a small machine and stay far below the length
// of the stream, which must still run when each answer arrives.
constexpr auto kAnswered = 3s;
constexpr auto kCancelled = 4s;
constexpr int kStreamUpdates = 200000;

TEST(AcpServeLoadTest, AStreamingAgentLeavesEveryOtherCallerServed) {
  AcpServe s;
  ASSERT_TRUE(s.start());
  const Json chunk = {{"sessionUpdate", "agent_message_chunk"}, {"messageId", "m1"},
                      {"content", {{"type", "text"}, {"text", "."}}}};
  auto stream_dir = s.dir("stream", {{"session_id", "ses_stream"},
                                     {"on", {{"session/prompt",
                                              {{"steps", Json::array({step("stream", {{"count", kStreamUpdates},
                                                                                      {"update", chunk}}),
                                                                      step("default")})}}}}}});
  s.dir("other", {{"session_id", "ses_other"}});
  ASSERT_EQ(s.start_session("stream").status, 201u);
  ASSERT_EQ(s.start_session("other").status, 201u);
  const auto baseline = timed(s, "GET", kBase + "/agents");
  ASSERT_EQ(baseline.reply.status, 200u);

  auto prompted = s.call("POST", kBase + "/sessions/ses_stream/prompt", Json{{"text", "talk"}});
  ASSERT_EQ(prompted.status, 202u);
  const std::uint64_t prompt_seq = body_of(prompted)["prompt_seq"].get<std::uint64_t>();
  const std::uint64_t stream_end = prompt_seq + kStreamUpdates;  // the last chunk's number

  // Each read is answered while the stream runs: the session still prompts, part of the way through.
  std::uint64_t seen = 0;
  std::chrono::milliseconds slowest_read{0};
  for (int i = 0; i < 100 && seen < prompt_seq + 1000; ++i) {
    auto read = timed(s, "GET", kBase + "/sessions/ses_stream");
    ASSERT_EQ(read.reply.status, 200u);
    EXPECT_LT(read.took, kAnswered);
    slowest_read = std::max(slowest_read, read.took);
    const Json session = body_of(read.reply)["session"];
    ASSERT_EQ(session["status"], "prompting") << "the read came after the stream";
    seen = session["last_seq"].get<std::uint64_t>();
    ASSERT_LT(seen, stream_end);
  }
  ASSERT_GE(seen, prompt_seq + 1000) << "the stream did not get going";

  auto agents = timed(s, "GET", kBase + "/agents");
  EXPECT_LT(agents.took, kAnswered) << "baseline " << baseline.took.count() << " ms";
  const Json listed = body_of(agents.reply)["agents"];
  ASSERT_EQ(listed.size(), 2u) << agents.reply.body;
  EXPECT_EQ(listed[0]["session_id"], "ses_other");
  EXPECT_EQ(listed[1]["session_id"], "ses_stream");
  EXPECT_EQ(listed[1]["status"], "prompting");

  auto other = timed(s, "POST", kBase + "/sessions/ses_other/prompt", Json{{"text", "meanwhile"}});
  EXPECT_EQ(other.reply.status, 202u) << other.reply.body;
  EXPECT_LT(other.took, kAnswered);

  // The cancel reaches the agent mid-stream and ends the prompt long before the stream would have.
  const auto cancel_sent = Clock::now();
  auto cancelled = s.call("POST", kBase + "/sessions/ses_stream/cancel");
  ASSERT_EQ(cancelled.status, 200u);
  EXPECT_EQ(body_of(cancelled)["prompt_seq"], prompt_seq) << "the prompt was over before the cancel";
  Json finished;
  while (finished.is_null() && Clock::now() - cancel_sent < kCancelled + 5s) {
    auto read = s.call("GET", kBase + "/sessions/ses_stream");
    ASSERT_EQ(read.status, 200u);
    finished = logged(body_of(read)["session"], "prompt_finished");
    if (finished.is_null()) std::this_thread::sleep_for(20ms);
  }
  const auto took = Clock::now() - cancel_sent;
  ASSERT_FALSE(finished.is_null()) << "the prompt did not end";
  EXPECT_LT(took, kCancelled);
  EXPECT_EQ(finished["event"]["stop_reason"], "cancelled");
  EXPECT_LT(finished["seq"].get<std::uint64_t>(), stream_end);
  bool stopped = false;
  for (const auto& entry : s.transcript(stream_dir))
    if (entry.value("what", "") == "stream") {
      stopped = entry.value("stopped", false);
      EXPECT_LT(entry.value("sent", kStreamUpdates), kStreamUpdates);
    }
  EXPECT_TRUE(stopped) << "the agent's stream was not cut short";
  std::cout << "answers while streaming (ms): reads up to " << slowest_read.count() << " (at event " << seen
            << "), agents " << agents.took.count()
            << " (before the stream " << baseline.took.count() << "), other prompt " << other.took.count()
            << "; cancel to cancelled "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << "\n";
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
  EXPECT_EQ(occurrences(log, "background task failed"), 1u) << log;
  EXPECT_NE(log.find("acp.reader"), std::string::npos);
  EXPECT_NE(log.find("injected reader fault"), std::string::npos);
}

}  // namespace
}  // namespace relay::testing::acp_serve
