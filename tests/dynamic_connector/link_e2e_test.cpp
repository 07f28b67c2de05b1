// The broker link of the real `serve` process: its requests pass the same
// authentication as HTTP, it reconnects after a drop, and it stays silent when off.
// (Missing settings and key files are refused by the start-up checks; the
// session's own checks are tested in-process.)
#include <gtest/gtest.h>

#include "dynamic_connector/fake_broker.hpp"
#include "support/relay_server.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace relay::dynamic_connector {
namespace {

using nlohmann::json;
using testing::FakeBroker;
using testing::RelayServer;

constexpr auto kWait = std::chrono::seconds(20);

class LinkE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity = testing::new_identity_key();
    identity.write(keys.path() / "relay.key");
    broker = std::make_unique<FakeBroker>(FakeBroker::Options{identity.public_key});
  }

  config::Config settings() const {
    auto c = config::Config::defaults();
    c.dynamic.enabled = true;
    c.dynamic.api_base_url = "http://localhost:9";  // the pairing API: unused here, but checked at start
    c.dynamic.connection_id = "connection-e2e";
    c.dynamic.workspace_id = "workspace-e2e";
    c.dynamic.websocket_url = broker->url();
    c.dynamic.relay_identity_id = "relay-e2e";
    c.dynamic.machine_id = "machine-e2e";
    c.dynamic.private_key_path = keys.path() / "relay.key";
    return c;
  }

  std::unique_ptr<RelayServer> serve(config::Config c) {
    auto server = RelayServer::start({.config = std::move(c)});
    EXPECT_TRUE(server) << (server ? "" : server.error().message());
    return server ? std::move(*server) : nullptr;
  }

  // The answer (`response` or `error`) with this id.
  std::optional<json> answer(std::string_view id) {
    auto report = broker->wait_for(
        "message", [&](const json& r) { return r["message"].value("id", "") == id; }, kWait);
    if (!report) return std::nullopt;
    return (*report)["message"];
  }

  testing::TempDir keys;
  testing::IdentityKey identity;
  std::unique_ptr<FakeBroker> broker;
};

std::string body_of(const json& response) {
  auto bytes = util::base64_decode(response["body_base64"].get<std::string>());
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<bad base64>";
}

TEST_F(LinkE2eTest, BrokerRequestsPassTheSameSignedRequestCheckAsHttp) {
  auto server = serve(settings());
  ASSERT_TRUE(server);
  auto auth = broker->wait_for("authenticate", {}, kWait);
  ASSERT_TRUE(auth);
  EXPECT_TRUE((*auth)["valid"].get<bool>());
  ASSERT_TRUE(server->wait_for_log("dynamic relay connected session_generation=1"));
  EXPECT_NE(server->log().find(fmt::format("INFO quorvane_relay::dynamic_connector: connecting dynamic relay websocket "
                                           "websocket_url={} relay_identity_id=relay-e2e machine_id=machine-e2e",
                                           broker->url())),
            std::string::npos)
      << server->log();

  auto credentials = testing::bind_new_key(server->home());
  ASSERT_TRUE(credentials) << credentials.error().message();
  ASSERT_TRUE(broker->command({{"cmd", "configure"}, {"seed", credentials->seed}, {"api_key", credentials->api_key}}));

  ASSERT_TRUE(broker->command(
      {{"cmd", "request"}, {"id", "signed"}, {"method", "GET"}, {"path", "/api/status"}, {"sign", true}}));
  auto signed_answer = answer("signed");
  ASSERT_TRUE(signed_answer);
  EXPECT_EQ((*signed_answer)["type"], "response");
  EXPECT_EQ((*signed_answer)["status"], 200) << body_of(*signed_answer);
  EXPECT_TRUE(json::parse(body_of(*signed_answer)).is_object());

  ASSERT_TRUE(broker->command({{"cmd", "request"}, {"id", "unsigned"}, {"method", "GET"}, {"path", "/api/status"}}));
  auto unsigned_answer = answer("unsigned");
  ASSERT_TRUE(unsigned_answer);
  EXPECT_EQ((*unsigned_answer)["type"], "response");
  EXPECT_EQ((*unsigned_answer)["status"], 401);
  EXPECT_EQ((*unsigned_answer)["body_base64"], "");

  ASSERT_TRUE(broker->command({{"cmd", "request"}, {"id", "outside"}, {"method", "GET"}, {"path", "/health"}}));
  auto outside = answer("outside");
  ASSERT_TRUE(outside);
  EXPECT_EQ(*outside, json({{"type", "error"}, {"id", "outside"},
                            {"message", "dynamic relay request path must start with /api/"}}));
}

TEST_F(LinkE2eTest, ReconnectsFiveSecondsAfterTheBrokerDrops) {
  ASSERT_TRUE(broker->command({{"cmd", "configure"}, {"session_generation", 7}}));
  auto server = serve(settings());
  ASSERT_TRUE(server);
  ASSERT_TRUE(broker->wait_for("authenticate", {}, kWait));
  ASSERT_TRUE(server->wait_for_log("dynamic relay connected session_generation=7"));

  ASSERT_TRUE(broker->command({{"cmd", "drop"}}));
  auto gone = broker->wait_for("disconnected", {}, kWait);
  ASSERT_TRUE(gone);
  auto again = broker->wait_for("connected", [](const json& r) { return r["n"] == 2; }, kWait);
  ASSERT_TRUE(again);
  const double pause = (*again)["t"].get<double>() - (*gone)["t"].get<double>();
  EXPECT_GE(pause, 4.5);
  EXPECT_LT(pause, 15.0);
  EXPECT_TRUE(server->wait_for_log("WARN quorvane_relay::dynamic_connector: dynamic relay connector disconnected error="));

  auto auth = broker->wait_for("authenticate", {}, kWait);
  ASSERT_TRUE(auth);
  EXPECT_TRUE((*auth)["valid"].get<bool>());
  // The new session beats with the generation of its own login.
  auto beat = broker->wait_for(
      "message", [&](const json& r) { return r["message"]["type"] == "heartbeat" && r["t"] > (*again)["t"]; }, kWait);
  ASSERT_TRUE(beat);
  EXPECT_EQ((*beat)["message"]["session_generation"], 8);
}

TEST_F(LinkE2eTest, AnOffLinkStartsNothingAndLogsNothing) {
  auto s = settings();
  s.dynamic.enabled = false;
  auto server = serve(s);
  ASSERT_TRUE(server);
  EXPECT_FALSE(broker->wait_for("connected", {}, std::chrono::milliseconds(1500)));
  EXPECT_EQ(server->log().find("dynamic_connector"), std::string::npos) << server->log();
}

}  // namespace
}  // namespace relay::dynamic_connector
