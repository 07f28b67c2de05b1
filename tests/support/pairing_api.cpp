#include "support/pairing_api.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "json/bind.hpp"
#include "support/files.hpp"

namespace relay::testing {

std::string PairingAnswer::body() const {
  json::Value auth = {{"api_key", api_key}, {"workspace_public_key", workspace_public_key}, {"key_name", key_name}};
  json::Value out = {{"workspace_id", workspace_id},       {"connection_id", connection_id},
                     {"relay_identity_id", relay_identity_id}, {"websocket_url", websocket_url},
                     {"operation_auth", auth}};
  return json::to_compact(out);
}

FakePairingApi::FakePairingApi() {
  using namespace std::chrono_literals;
  const auto port_file = dir_ / "port";
  peer_.emplace(std::vector<std::string>{"/usr/bin/python3", peer_script("fake_pairing_api.py"), "--port-file",
                                         port_file.string(), "--requests", requests_file().string(), "--reply",
                                         (dir_ / "reply.json").string()});
  for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(std::filesystem::exists(port_file)) << "the fake pairing API did not start";
  if (std::filesystem::exists(port_file)) port_ = std::stoi(slurp(port_file));
}

std::string FakePairingApi::base(std::string_view rest) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(rest);
}

void FakePairingApi::reply(const json::Value& reply) const {
  std::ofstream(dir_ / "reply.json") << json::to_compact(reply);
}

void FakePairingApi::reply(const PairingAnswer& answer) const {
  reply(json::Value{{"status", 200}, {"body", answer.body()}, {"content_type", "application/json"}});
}

}  // namespace relay::testing
