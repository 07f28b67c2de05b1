// Event-sink registration through the real server, with signed requests.
#include <gtest/gtest.h>

#include "support/relay_server.hpp"

namespace relay::testing {
namespace {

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

}  // namespace
}  // namespace relay::testing
