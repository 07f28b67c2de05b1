// Coding-agent sessions driven over the broker link: the request goes through
// the same router, and the session's events reach the broker as `event` messages.
#include <gtest/gtest.h>

#include "dynamic_connector/fake_broker.hpp"
#include "plugins/opencode_acp/acp_serve.hpp"
#include "util/base64.hpp"

namespace relay::testing::acp_serve {
namespace {

using namespace std::chrono_literals;

TEST(AcpServeBrokerTest, ABrokerRequestStartsASessionAndItsEventsReachTheBroker) {
  TempDir keys;
  auto identity = new_identity_key();
  identity.write(keys / "relay.key");
  FakeBroker broker(FakeBroker::Options{identity.public_key});
  AcpServe s;
  ASSERT_TRUE(s.start({.adjust = [&](config::Config& c) {
    c.dynamic.enabled = true;
    c.dynamic.api_base_url = "http://localhost:9";
    c.dynamic.connection_id = "connection-acp";
    c.dynamic.workspace_id = "workspace-acp";
    c.dynamic.websocket_url = broker.url();
    c.dynamic.relay_identity_id = "relay-acp";
    c.dynamic.machine_id = "machine-acp";
    c.dynamic.private_key_path = keys / "relay.key";
  }}));
  ASSERT_TRUE(broker.wait_for("authenticate", {}, 20s));
  ASSERT_TRUE(s.server().wait_for_log("dynamic relay connected", 20s));
  ASSERT_TRUE(broker.command({{"cmd", "configure"}, {"seed", s.credentials().seed}, {"api_key", s.credentials().api_key}}));

  ASSERT_TRUE(broker.command({{"cmd", "request"},
                              {"id", "start"},
                              {"method", "POST"},
                              {"path", AcpServe::kBase + "/sessions"},
                              {"headers", Json::array({Json::array({"Content-Type", "application/json"})})},
                              {"body", R"({"cwd":{"mount":"work","path":""}})"},
                              {"sign", true}}));
  auto answer = broker.wait_for(
      "message", [](const Json& r) { return r["message"].value("id", "") == "start"; }, 30s);
  ASSERT_TRUE(answer);
  const Json& response = (*answer)["message"];
  EXPECT_EQ(response["type"], "response");
  EXPECT_EQ(response["status"], 201);
  auto body = util::base64_decode(response["body_base64"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ(Json::parse(std::string(body->begin(), body->end()))["session"]["session_id"], "ses_fake_1");

  EXPECT_EQ(s.call("POST", AcpServe::kBase + "/sessions/ses_fake_1/prompt", Json{{"text", "hi"}}).status, 202u);
  std::vector<std::string> types;
  std::vector<std::uint64_t> seqs;
  while (types.empty() || types.back() != "prompt_finished") {
    auto event = broker.next_message("event", 20s);
    ASSERT_TRUE(event) << "events so far: " << Json(types).dump();
    const Json& relay_event = (*event)["event"];
    EXPECT_EQ(relay_event["type"], "acp");
    EXPECT_EQ(relay_event["session_id"], "ses_fake_1");
    types.push_back(relay_event["envelope"]["event"]["type"]);
    seqs.push_back(relay_event["envelope"]["seq"]);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"session_opened", "prompt_started", "agent_message_chunk",
                                             "prompt_finished"}));
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace relay::testing::acp_serve
