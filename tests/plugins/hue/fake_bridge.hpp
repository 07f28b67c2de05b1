#pragma once
// The fake Hue bridge of tests/peers/fake_hue_bridge.py, run on 127.0.0.2 (a
// second one on 127.0.0.3) with certificates of a test CA made by the openssl
// tool; its version 1 pairing side answers on plain HTTP.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/peer_process.hpp"

namespace relay::testing::hue {

// The id the main fake's certificate names (as the CN; no subjectAltName).
inline constexpr const char* kBridgeId = "ecb5fafffe0a1b2c";
inline constexpr const char* kOtherBridgeId = "ecb5fafffe0d0e0f";
inline constexpr const char* kAppKey = "test-app-key-0123456789";
// The ids as the version 1 configuration writes them (upper case).
inline constexpr const char* kConfigBridgeId = "ECB5FAFFFE0A1B2C";
inline constexpr const char* kOtherConfigBridgeId = "ECB5FAFFFE0D0E0F";

struct BridgeCertificates {
  std::filesystem::path ca;                         // the test CA (PEM)
  std::filesystem::path bridge_cert, bridge_key;    // CN = kBridgeId, by the test CA
  std::filesystem::path other_cert, other_key;      // CN = kOtherBridgeId, by the test CA
  std::filesystem::path foreign_cert, foreign_key;  // CN = kBridgeId, by another CA
  std::filesystem::path local_cert, local_key;      // IP 127.0.0.1, by the test CA (the discovery service)
};
// Makes them in `dir`; throws when the openssl tool fails.
BridgeCertificates make_bridge_certificates(const std::filesystem::path& dir);

// Three lights (Desk on at 50 %, Shelf off, Plug off without dimming), rooms
// Living (devices D1, D2 and Shelf again; grouped light G1) and Hall (a missing
// device and a scene link; no grouped light), zone Reading (Desk, Plug, Desk
// again; grouped light G3), two scenes, the bridge record and its device.
nlohmann::json standard_fixture();

struct FakeBridgeOptions {
  std::string host = "127.0.0.2";
  int https_port = 0;  // 0: a free port
  int http_port = 0;
  std::string config_bridge_id = kConfigBridgeId;  // `bridgeid` of the version 1 configuration
};

class FakeBridge {
 public:
  // Starts the fake in `dir` with the certificate and the fixture given; throws
  // when it does not start (a port given that cannot be bound, say).
  FakeBridge(const std::filesystem::path& dir, const std::filesystem::path& cert, const std::filesystem::path& key,
             const nlohmann::json& fixture, FakeBridgeOptions options = {});

  int port() const { return port_; }  // HTTPS
  int http_port() const { return http_port_; }
  const std::string& host() const { return options_.host; }
  // Presses the link button: key requests succeed after `refusals` more refusals.
  void press_button(int refusals = 0) const;
  // The fixture as loaded and the button not pressed.
  void reset() const;
  // Closes every HTTPS connection it keeps open, as a bridge that restarts does.
  void drop_connections() const;
  // Answers `method path` (the raw path) with `answer` from now on; replaces earlier scripts.
  void script(const nlohmann::json& entries) const;
  // Every request received so far, oldest first; each names the connection that
  // carried it ("connection": 1 for the first connection, 2 for the next, ...).
  std::vector<nlohmann::json> requests() const;
  void clear_requests() const;

 private:
  std::filesystem::path script_, requests_;
  void control(std::string_view path, std::string body) const;

  FakeBridgeOptions options_;
  std::unique_ptr<PeerProcess> peer_;
  int port_ = 0;
  int http_port_ = 0;
};

// The main fake on 127.0.0.2 and the other one (certificate and id of the other
// bridge) on 127.0.0.3, both on the same two ports, as the port hooks need.
struct BridgePair {
  std::unique_ptr<FakeBridge> main, other;
};
BridgePair start_bridge_pair(const std::filesystem::path& dir, const BridgeCertificates& certs,
                             const nlohmann::json& fixture);

// The value of a header in a recorded request (names compared without case), or "<absent>".
std::string recorded_header(const nlohmann::json& request, std::string_view name);

}  // namespace relay::testing::hue
