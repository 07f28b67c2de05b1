// Event-sink registration through the real server, with signed requests, and
// the delivery to sinks of two keys while one of them is revoked.
#include <gtest/gtest.h>

#include "cli/run_binary.hpp"
#include "plugins/opencode_acp/acp_serve.hpp"
#include "support/relay_server.hpp"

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

}  // namespace
}  // namespace relay::testing
