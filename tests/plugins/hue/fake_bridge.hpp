#pragma once
// The fake Hue bridge of tests/peers/fake_hue_bridge.py, run on 127.0.0.2 with
// certificates of a test CA made by the openssl tool.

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

struct BridgeCertificates {
  std::filesystem::path ca;                         // the test CA (PEM)
  std::filesystem::path bridge_cert, bridge_key;    // CN = kBridgeId, by the test CA
  std::filesystem::path other_cert, other_key;      // CN = kOtherBridgeId, by the test CA
  std::filesystem::path foreign_cert, foreign_key;  // CN = kBridgeId, by another CA
};
// Makes them in `dir`; throws when the openssl tool fails.
BridgeCertificates make_bridge_certificates(const std::filesystem::path& dir);

// Three lights (Desk on at 50 %, Shelf off, Plug off without dimming), rooms
// Living (devices D1, D2 and Shelf again; grouped light G1) and Hall (a missing
// device and a scene link; no grouped light), zone Reading (Desk, Plug, Desk
// again; grouped light G3), two scenes, the bridge record and its device.
nlohmann::json standard_fixture();

class FakeBridge {
 public:
  // Starts the fake in `dir` with the certificate and the fixture given.
  FakeBridge(const std::filesystem::path& dir, const std::filesystem::path& cert, const std::filesystem::path& key,
             const nlohmann::json& fixture);

  int port() const { return port_; }
  // Answers `method path` (the raw path) with `answer` from now on; replaces earlier scripts.
  void script(const nlohmann::json& entries) const;
  // Every request received so far, oldest first.
  std::vector<nlohmann::json> requests() const;
  void clear_requests() const;

 private:
  std::filesystem::path script_, requests_;
  std::unique_ptr<PeerProcess> peer_;
  int port_ = 0;
};

// The value of a header in a recorded request (names compared without case), or "<absent>".
std::string recorded_header(const nlohmann::json& request, std::string_view name);

}  // namespace relay::testing::hue
