// `dynamic pair` and `config set` overlapping: the pairing API holds its answer
// while another command saves a change; both changes stay in the settings file.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/run_binary.hpp"
#include "config/model.hpp"
#include "json/bind.hpp"
#include "support/peer_process.hpp"
#include "support/relay_server.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string pairing_answer() {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  EXPECT_GE(sodium_init(), 0);
  crypto_sign_keypair(pk.data(), sk.data());
  json::Value auth = {{"api_key", "relay_operation_secret_0123456789"},
                      {"workspace_public_key", util::base64_encode(pk)},
                      {"key_name", "Tamsek workspace"}};
  return json::to_compact(json::Value{{"workspace_id", "ws_123"},
                                      {"connection_id", "conn_456"},
                                      {"relay_identity_id", "rid_789"},
                                      {"websocket_url", "wss://broker.example.com/ws"},
                                      {"operation_auth", auth}});
}

TEST(DynamicPairLock, AChangeSavedDuringPairingIsKept) {
  RelayHome home;
  TempDir peer_dir;
  const auto release = peer_dir / "release";
  json::Value reply = {{"status", 200},
                       {"body", pairing_answer()},
                       {"content_type", "application/json"},
                       {"hold_until", release.string()}};
  std::ofstream(peer_dir / "reply.json") << json::to_compact(reply);
  PeerProcess peer({"/usr/bin/python3", peer_script("fake_pairing_api.py"), "--port-file",
                    (peer_dir / "port").string(), "--requests", (peer_dir / "requests.jsonl").string(), "--reply",
                    (peer_dir / "reply.json").string()});
  for (int i = 0; i < 200 && !std::filesystem::exists(peer_dir / "port"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(peer_dir / "port")) << "the fake pairing API did not start";
  const std::string base = "http://127.0.0.1:" + std::to_string(std::stoi(slurp(peer_dir / "port")));

  config::Config start;
  start.server.port = free_port();
  home.write_config(start);
  Env env = home.env({{"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
                      {"ALL_PROXY", std::nullopt}});
  auto pairing = RelayProcess::spawn({"dynamic", "pair", "CODE", "--api-base-url", base}, env);

  // Once the request has arrived, pairing has read the settings and waits for its answer.
  for (int i = 0; i < 400 && slurp(peer_dir / "requests.jsonl").empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_FALSE(slurp(peer_dir / "requests.jsonl").empty()) << pairing->err();
  const auto port = std::to_string(free_port());
  auto set = run_relay({"config", "set", "server.port", port}, env);
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "server.port = " + port + "\n");

  std::ofstream(release) << "go";
  auto paired = pairing->wait_exit(30s);
  ASSERT_EQ(paired, 0) << pairing->err();

  auto saved = config::from_text(slurp(home.config_file()));
  ASSERT_TRUE(saved) << saved.error().report();
  EXPECT_EQ(std::to_string(saved->server.port), port);
  EXPECT_TRUE(saved->dynamic.enabled);
  EXPECT_EQ(saved->dynamic.workspace_id, "ws_123");
  EXPECT_EQ(saved->dynamic.connection_id, "conn_456");
}

}  // namespace
}  // namespace relay::testing
