// The whole road a user takes: `dynamic pair` against the hosted service's
// pairing API, `dynamic status`, then `serve`, which logs in to the broker with
// the key pairing made and answers the broker's requests signed with the
// workspace key that pairing stored.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <fstream>

#include "cli/run_binary.hpp"
#include "dynamic_connector/fake_broker.hpp"
#include "json/bind.hpp"
#include "support/files.hpp"
#include "support/pairing_api.hpp"
#include "support/relay_server.hpp"
#include "util/base64.hpp"

namespace relay::dynamic_connector {
namespace {

using relay::testing::slurp;
using namespace std::chrono_literals;
using nlohmann::json;

// The hosted service's workspace key: the broker signs its requests with it.
struct WorkspaceKey {
  std::string seed;
  std::string public_key;
};
WorkspaceKey new_workspace_key() {
  EXPECT_GE(sodium_init(), 0);
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  randombytes_buf(seed.data(), seed.size());
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return {util::base64_encode(seed), util::base64_encode(pk)};
}

TEST(PairThenServe, APairedRelayLogsInToTheBrokerAndAnswersItsSignedRequests) {
  testing::RelayHome home;
  const auto env = home.env({{"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
                             {"ALL_PROXY", std::nullopt}, {"RUST_LOG", "info"}});

  // The broker starts before pairing so that the pairing answer can name it;
  // it learns the relay's public key from what pairing sent.
  auto placeholder = testing::new_identity_key();
  testing::FakeBroker broker({placeholder.public_key});

  const WorkspaceKey workspace = new_workspace_key();
  const testing::PairingAnswer answer{.workspace_id = "ws_1",
                                      .connection_id = "conn_1",
                                      .relay_identity_id = "rid_1",
                                      .websocket_url = broker.url(),
                                      .api_key = "tamsek_operation_key_0123456789abcdef",
                                      .workspace_public_key = workspace.public_key};
  const std::string& api_key = answer.api_key;
  testing::FakePairingApi pairing_api;
  pairing_api.reply(answer);
  const std::string base = pairing_api.base();

  auto paired = testing::run_relay({"dynamic", "pair", "CODE-1234", "--api-base-url", base}, env);
  ASSERT_EQ(paired.status, 0) << paired.err;
  EXPECT_EQ(paired.out.rfind("Dynamic Relay paired successfully.\n", 0), 0u) << paired.out;
  EXPECT_NE(paired.out.find("Broker websocket: " + broker.url() + "\n"), std::string::npos) << paired.out;

  std::ifstream recorded(pairing_api.requests_file());
  std::string line;
  ASSERT_TRUE(std::getline(recorded, line));
  const json sent = json::parse(json::parse(line)["body"].get<std::string>());
  ASSERT_TRUE(broker.command({{"cmd", "configure"},
                              {"relay_public_key", sent["public_key"]},
                              {"seed", workspace.seed},
                              {"api_key", api_key}}));

  auto status = testing::run_relay({"dynamic", "status"}, env);
  ASSERT_EQ(status.status, 0) << status.err;
  const json report = json::parse(status.out);
  EXPECT_EQ(report["enabled"], true);
  EXPECT_EQ(report["configured"], true);
  EXPECT_EQ(report["websocket_url"], broker.url());
  EXPECT_EQ(report["machine_id"], sent["machine_id"]);
  EXPECT_EQ(report["private_key_configured"], true);

  auto serve = testing::RelayProcess::spawn({"serve", "--port", std::to_string(testing::free_port())}, env);
  ASSERT_TRUE(serve);
  auto auth = broker.wait_for("authenticate", {}, 30s);
  ASSERT_TRUE(auth) << serve->err();
  EXPECT_TRUE((*auth)["valid"].get<bool>()) << "the broker could not verify the paired key's signature";
  ASSERT_TRUE(serve->wait_for_err("dynamic relay connected", 20s)) << serve->err();

  ASSERT_TRUE(broker.command(
      {{"cmd", "request"}, {"id", "r1"}, {"method", "GET"}, {"path", "/api/status"}, {"sign", true}}));
  auto reply = broker.wait_for(
      "message", [](const json& r) { return r["message"].value("id", "") == "r1"; }, 20s);
  ASSERT_TRUE(reply) << serve->err();
  EXPECT_EQ((*reply)["message"]["type"], "response");
  EXPECT_EQ((*reply)["message"]["status"], 200) << (*reply).dump();

  // The operation key is only a key binding: it is nowhere in the settings.
  EXPECT_EQ(slurp(home.config_file()).find(api_key), std::string::npos);
}

}  // namespace
}  // namespace relay::dynamic_connector
