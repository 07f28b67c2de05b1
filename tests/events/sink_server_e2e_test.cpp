// Event-sink registration through the real server, with signed requests, the
// delivery to sinks of two keys while one of them is revoked, and to a healthy
// sink while many others stall.
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "cli/run_binary.hpp"
#include "plugins/opencode_acp/acp_serve.hpp"
#include "support/peer_process.hpp"
#include "support/relay_server.hpp"
#include "support/temp_dir.hpp"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

TEST(SinkServerTest, SignedRegistrationAndRemoval) {
  auto server = RelayServer::start();
  ASSERT_TRUE(server) << server.error().message();
  auto creds = bind_new_key((*server)->home());
  ASSERT_TRUE(creds);
  auto put = [&](const std::string& body) {
    return signed_once(**server, *creds,
                       SignedCall{.method = "PUT", .target = "/api/events/sink", .body = body,
                                  .headers = {"Content-Type: application/json"}});
  };
  auto ok = put(R"({"sink_id": "s1", "url": "http://127.0.0.1:9/hook", "token": "t", "lease_secs": 60})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200u);
  EXPECT_EQ(ok->body, R"({"live_acp_sessions":0})");
  EXPECT_TRUE((*server)->wait_for_log("event sink registered"));

  auto bad = put(R"({"sink_id": "s1", "url": "http://127.0.0.1:9/hook", "token": "t", "lease_secs": 59})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400u);
  EXPECT_EQ(bad->body, R"({"error":"lease_secs must be between 60 and 3600"})");

  auto del = signed_once(**server, *creds, SignedCall{.method = "DELETE", .target = "/api/events/sink/s1"});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 204u);
  EXPECT_TRUE((*server)->wait_for_log("event sink removed"));
  auto unsigned_put = http_call((*server)->port(), HttpCall{.method = "PUT", .target = "/api/events/sink"});
  ASSERT_TRUE(unsigned_put);
  EXPECT_EQ(unsigned_put->status, 401u);
}

// Two keys with a sink each while a coding-agent session streams: once `key
// revoke` has revoked one of them, its sink gets none of the next prompt's
// events and is removed; the other key's sink gets all of them, in order.
TEST(SinkServerTest, ARevokedKeysSinkGetsNoneOfTheNextPromptsEvents) {
  using namespace acp_serve;
  AcpServe s;
  ASSERT_TRUE(s.start());
  auto other = bind_new_key(s.server().home(), "other key");
  ASSERT_TRUE(other) << other.error().report();
  const Json chunk = {{"sessionUpdate", "agent_message_chunk"}, {"messageId", "msg_1"},
                      {"content", {{"type", "text"}, {"text", "file contents"}}}};
  s.dir("", {{"prompt_updates", Json::array({chunk, chunk, chunk})}});
  EventSink kept(s, "kept-sink");
  EventSink revoked(s, "revoked-sink", false, &*other);
  ASSERT_EQ(s.start_session("").status, 201u);
  auto finished = [](std::size_t prompts) {
    return [prompts](const std::vector<Json>& events) {
      std::size_t n = 0;
      for (const auto& type : event_types(events)) n += type == "prompt_finished" ? 1 : 0;
      return n >= prompts;
    };
  };

  ASSERT_EQ(s.call("POST", AcpServe::kBase + "/sessions/ses_fake_1/prompt", Json{{"text", "one"}}).status, 202u);
  const auto before = kept.events_until(finished(1));
  ASSERT_TRUE(finished(1)(before));
  // Both sinks have the whole first prompt: no batch of it is still on its way.
  ASSERT_EQ(event_types(revoked.events_until(finished(1))), event_types(before));

  auto revoking = run_relay({"key", "revoke", "--", other->binding_id}, s.server().home().env());
  ASSERT_EQ(revoking.status, 0) << revoking.err;
  ASSERT_EQ(s.call("POST", AcpServe::kBase + "/sessions/ses_fake_1/prompt", Json{{"text", "two"}}).status, 202u);

  const auto after = kept.events_until(finished(2));
  ASSERT_EQ(event_types(after),
            (std::vector<std::string>{"session_opened", "prompt_started", "agent_message_chunk", "agent_message_chunk",
                                      "agent_message_chunk", "prompt_finished", "prompt_started",
                                      "agent_message_chunk", "agent_message_chunk", "agent_message_chunk",
                                      "prompt_finished"}));
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i]["envelope"]["seq"], i + 1);
  EXPECT_TRUE(s.server().wait_for_log("the event sink's key was revoked; removing it sink_id=revoked-sink"));
  // Whatever the revoked sink was sent arrived long before now.
  EXPECT_EQ(revoked.events_until([](const auto&) { return false; }, 500ms).size(), before.size());
  EXPECT_EQ(s.server().log().find("the event sink's key was revoked; removing it sink_id=kept-sink"),
            std::string::npos);
}

// A coding-agent session floods the server with chunks of 1500 characters
// while twenty sinks stall (they take each batch and answer it only 8 s later)
// beside one that answers at once, with what sinks hold bounded to 1 MiB: the
// healthy sink gets every chunk, once and in order, and the bus drops none.
// The stalled sinks give way, though the whole flood would fit in their
// queues, and what they held together (what they get once they answer) fits
// in the bound.
TEST(SinkServerTest, AHealthySinkGetsEveryChunkWhileStalledSinksHoldNoMoreThanTheBound) {
  using namespace acp_serve;
  constexpr std::uint64_t kBound = 1 << 20;
  constexpr std::size_t kChunks = 1000, kStalled = 20, kText = 1500;
  AcpServe s;
  ASSERT_TRUE(s.start(Options{.env = {{"QUORVANE_RELAY_TEST_SINK_BUDGET_BYTES", std::to_string(kBound)}}}));
  const Json chunk = {{"sessionUpdate", "agent_message_chunk"},
                      {"messageId", "m"},
                      {"content", {{"type", "text"}, {"text", std::string(kText, 'x')}}}};
  const Json steps = Json::array({{{"do", "updates"}, {"count", kChunks}, {"update", chunk}}, {{"do", "default"}}});
  s.dir("", {{"prompt_updates", Json::array()}, {"on", {{"session/prompt", {{"steps", steps}}}}}});
  TempDir scratch;
  const auto script = scratch.path() / "stall.json";
  std::ofstream(script) << R"({"stall": 8})";
  PeerProcess stalled({"/usr/bin/python3", peer_script("event_sink.py"), "--script", script.string()});
  const auto port = stalled.read_line(std::chrono::seconds(15));
  ASSERT_TRUE(port);
  for (std::size_t i = 0; i < kStalled; ++i)
    ASSERT_EQ(s.call("PUT", "/api/events/sink",
                     Json{{"sink_id", "stalled-" + std::to_string(i)},
                          {"url", "http://127.0.0.1:" + *port + "/stalled/" + std::to_string(i)},
                          {"token", "t"},
                          {"lease_secs", 600}})
                  .status,
              200u);
  EventSink healthy(s, "healthy");
  ASSERT_EQ(s.start_session("").status, 201u);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(s.call("POST", AcpServe::kBase + "/sessions/ses_fake_1/prompt", Json{{"text", "flood"}}).status, 202u);
  const auto got = healthy.events_until([](const auto& events) { return has_event(events, "prompt_finished"); }, 60s);
  // The stalled sinks have answered nothing yet: what they get from now on is what they held.
  ASSERT_LT(std::chrono::steady_clock::now() - started, 7s) << "the flood took too long to judge the stalled sinks";
  std::ofstream(script) << "{}";

  std::vector<std::uint64_t> chunks;
  for (const auto& e : got)
    if (e["envelope"]["event"].value("type", "") == "agent_message_chunk") chunks.push_back(e["envelope"]["seq"]);
  EXPECT_EQ(chunks.size(), kChunks);
  EXPECT_TRUE(std::adjacent_find(chunks.begin(), chunks.end(), std::greater_equal<>()) == chunks.end());
  EXPECT_TRUE(has_event(got, "prompt_finished"));

  // Their first batches are answered 8 s after they came; the relay then sends what they still hold.
  std::set<std::uint64_t> held;  // the chunks among what they held
  auto lines = stalled.read_lines_for(std::chrono::duration_cast<std::chrono::milliseconds>(
      started + 9s - std::chrono::steady_clock::now()));
  while (auto more = stalled.read_line(1500ms)) lines.push_back(std::move(*more));
  for (const auto& line : lines) {
    const auto post = Json::parse(line, nullptr, false);
    if (!post.is_object() || !post["events"].is_array()) continue;
    for (const auto& e : post["events"])
      if (e["envelope"]["event"].value("type", "") == "agent_message_chunk")
        held.insert(e["envelope"]["seq"].get<std::uint64_t>());
  }
  const std::string log = s.server().log();
  EXPECT_EQ(log.find("relay events dropped before reaching the event sinks"), std::string::npos);
  EXPECT_EQ(log.find("event sink queue is full; event dropped sink_id=healthy "), std::string::npos);
  EXPECT_NE(log.find("event sink queue is full; event dropped sink_id=stalled-"), std::string::npos);
  ASSERT_FALSE(held.empty());
  EXPECT_LE(held.size() * kText, kBound) << held.size() << " chunks held";
}

}  // namespace
}  // namespace relay::testing
