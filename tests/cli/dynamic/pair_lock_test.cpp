// `dynamic pair` and `config set` overlapping: the pairing API holds its answer
// while another command saves a change; both changes stay in the settings file.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "cli/run_binary.hpp"
#include "config/model.hpp"
#include "json/bind.hpp"
#include "support/files.hpp"
#include "support/pairing_api.hpp"
#include "support/relay_server.hpp"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

TEST(DynamicPairLock, AChangeSavedDuringPairingIsKept) {
  RelayHome home;
  FakePairingApi api;
  const auto release = api.dir() / "release";
  api.reply(json::Value{{"status", 200},
                        {"body", PairingAnswer{}.body()},
                        {"content_type", "application/json"},
                        {"hold_until", release.string()}});
  const std::string base = api.base();

  config::Config start;
  start.server.port = free_port();
  home.write_config(start);
  Env env = home.env({{"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
                      {"ALL_PROXY", std::nullopt}});
  auto pairing = RelayProcess::spawn({"dynamic", "pair", "CODE", "--api-base-url", base}, env);

  // Once the request has arrived, pairing has read the settings and waits for its answer.
  for (int i = 0; i < 400 && slurp(api.requests_file()).empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_FALSE(slurp(api.requests_file()).empty()) << pairing->err();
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
