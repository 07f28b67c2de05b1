// The whole road a user takes: `dynamic pair` against the hosted service's
// pairing API, `dynamic status`, then `serve`, which logs in to the broker with
// the key pairing made and answers the broker's requests signed with the
// workspace key that pairing stored.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/run_binary.hpp"
#include "dynamic_connector/fake_broker.hpp"
#include "json/bind.hpp"
#include "support/peer_process.hpp"
#include "support/relay_server.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace relay::dynamic_connector {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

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
  testing::TempDir peer_dir;
  const auto env = home.env({{"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
                             {"ALL_PROXY", std::nullopt}, {"RUST_LOG", "info"}});

  // The broker starts before pairing so that the pairing answer can name it;
  // it learns the relay's public key from what pairing sent.
  auto placeholder = testing::new_identity_key();
  testing::FakeBroker broker({placeholder.public_key});

  const WorkspaceKey workspace = new_workspace_key();
  const std::string api_key = "tamsek_operation_key_0123456789abcdef";
  json operation_auth = {{"api_key", api_key}, {"workspace_public_key", workspace.public_key},
                         {"key_name", "Tamsek workspace"}};
  json answer = {{"workspace_id", "ws_1"},         {"connection_id", "conn_1"},
                 {"relay_identity_id", "rid_1"},   {"websocket_url", broker.url()},
                 {"operation_auth", operation_auth}};
  std::ofstream(peer_dir.path() / "reply.json")
      << json({{"status", 200}, {"body", answer.dump()}, {"content_type", "application/json"}}).dump();

  testing::PeerProcess pairing_api({"/usr/bin/python3", testing::peer_script("fake_pairing_api.py"), "--port-file",
                                    (peer_dir.path() / "port").string(), "--requests",
                                    (peer_dir.path() / "requests.jsonl").string(), "--reply",
                                    (peer_dir.path() / "reply.json").string()});
  for (int i = 0; i < 200 && !std::filesystem::exists(peer_dir.path() / "port"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(peer_dir.path() / "port")) << "the fake pairing API did not start";
  const std::string base = "http://127.0.0.1:" + slurp(peer_dir.path() / "port");

  auto paired = testing::run_relay({"dynamic", "pair", "CODE-1234", "--api-base-url", base}, env);
  ASSERT_EQ(paired.status, 0) << paired.err;
  EXPECT_EQ(paired.out.rfind("Dynamic Relay paired successfully.\n", 0), 0u) << paired.out;
  EXPECT_NE(paired.out.find("Broker websocket: " + broker.url() + "\n"), std::string::npos) << paired.out;

  std::ifstream recorded(peer_dir.path() / "requests.jsonl");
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
