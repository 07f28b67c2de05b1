#pragma once
// The `hue` command as a user runs it: the built program on a temporary home,
// standard input fed by the test, the five test hooks pointing it at the fake
// bridges (127.0.0.2 and 127.0.0.3 on the same ports), the fake discovery
// service and the fake SSDP responder, so nothing multicasts or leaves the host.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/run_binary.hpp"
#include "plugins/hue/fake_bridge.hpp"
#include "plugins/hue/fake_discovery.hpp"
#include "plugins/hue/pairing.hpp"
#include "support/relay_server.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace relay::testing {

class HueCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // A fresh home; both bridges as loaded, unscripted, their records cleared;
  // the discovery service finding nothing.
  void SetUp() override;

  static const hue::FakeBridge& main() { return *bridges_->main; }
  static const hue::FakeBridge& other() { return *bridges_->other; }
  static const hue::FakeDiscovery& discovery() { return *discovery_; }
  static const hue::FakeSsdp& ssdp() { return *ssdp_; }
  static const hue::BridgeCertificates& certs() { return *certs_; }

  // The home's variables with the five hooks on top.
  Env env() const;
  // `quorvane-relay hue ARGS...` with `input` on standard input.
  RunResult hue(std::vector<std::string> args, const std::string& input = "") const;

  // A record as pairing with the main fake would store it, last seen `last_seen`.
  static plugins::hue::StoredBridge record(std::string_view ip = "127.0.0.2",
                                           std::optional<std::string> bridge_id = hue::kConfigBridgeId,
                                           std::optional<util::UtcTime> last_seen = std::nullopt);
  void store(plugins::hue::StoredBridge bridge) const;
  // The stored bridge, read through the relay's own store.
  std::optional<plugins::hue::StoredBridge> stored() const;

  // "METHOD path" of each request `bridge` received on its resource side.
  static std::vector<std::string> resource_requests(const hue::FakeBridge& bridge);
  // The same with " body" after each request that had one.
  static std::vector<std::string> exchanges(const hue::FakeBridge& bridge);

  RelayHome home_;

 private:
  static inline TempDir* dir_ = nullptr;
  static inline hue::BridgeCertificates* certs_ = nullptr;
  static inline hue::BridgePair* bridges_ = nullptr;
  static inline hue::FakeDiscovery* discovery_ = nullptr;
  static inline hue::FakeSsdp* ssdp_ = nullptr;
};

// Times stored by the tests, in both written forms.
inline constexpr const char* kEarlier = "2025-03-01T18:04:11Z";

}  // namespace relay::testing
