#pragma once
// The fake discovery service (tests/peers/fake_hue_discovery.py) and the fake
// SSDP responder (tests/peers/fake_ssdp_responder.py), both on 127.0.0.1.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/peer_process.hpp"

namespace relay::testing::hue {

class FakeDiscovery {
 public:
  // Plain HTTP, or HTTPS with the certificate given.
  explicit FakeDiscovery(const std::filesystem::path& dir, std::optional<std::filesystem::path> cert = std::nullopt,
                         std::optional<std::filesystem::path> key = std::nullopt);

  // "http://127.0.0.1:PORT/" (https with a certificate).
  std::string url() const;
  // GET / answers `status` with `body` from now on.
  void answer(int status, const std::string& body) const;
  // "METHOD path" of every request so far.
  std::vector<std::string> requests() const;
  void clear_requests() const;

 private:
  std::filesystem::path script_, requests_;
  std::unique_ptr<PeerProcess> peer_;
  int port_ = 0;
  bool tls_ = false;
};

class FakeSsdp {
 public:
  explicit FakeSsdp(const std::filesystem::path& dir);

  // "127.0.0.1:PORT", the value of QUORVANE_RELAY_TEST_HUE_SSDP_TARGET.
  std::string target() const;
  // The script of tests/peers/fake_ssdp_responder.py ({"answers": [...], "every": {...}}).
  void script(const nlohmann::json& script) const;
  // The datagrams received so far, as bytes.
  std::vector<std::string> requests() const;
  void clear_requests() const;

 private:
  std::filesystem::path script_, requests_;
  std::unique_ptr<PeerProcess> peer_;
  int port_ = 0;
};

// A datagram of the responder's script from its text.
nlohmann::json datagram(const std::string& text);

}  // namespace relay::testing::hue
