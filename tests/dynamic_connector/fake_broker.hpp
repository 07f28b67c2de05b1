#pragma once
// Drives tests/peers/fake_broker.py: a loopback broker that the link logs in
// to, steered over its control port (one JSON object per line each way).

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "support/peer_process.hpp"

namespace relay::testing {

// A relay identity: a fresh Ed25519 seed and its public key, both base64.
struct IdentityKey {
  std::string seed;
  std::string public_key;
  // Writes the seed the way pairing does (44 characters and a line feed).
  void write(const std::filesystem::path& file) const;
};
IdentityKey new_identity_key();

class FakeBroker {
 public:
  struct Options {
    std::string relay_public_key;                 // checks the login signature with this
    std::optional<std::filesystem::path> cert{};  // with `key`: serves wss
    std::optional<std::filesystem::path> key{};
  };
  explicit FakeBroker(Options options);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  std::uint16_t port() const { return port_; }
  // ws://127.0.0.1:<port>/relay, or wss://<host>:<port>/relay when serving TLS.
  std::string url(std::string_view host = "localhost") const;

  // Sends a command and waits for its answer; the error holds the broker's.
  Status command(nlohmann::json cmd, std::chrono::milliseconds limit = std::chrono::seconds(15));
  // The first report of kind `event` that `match` accepts, waiting at most
  // `limit`; reports before it stay queued for later calls.
  std::optional<nlohmann::json> wait_for(std::string_view event,
                                         const std::function<bool(const nlohmann::json&)>& match = {},
                                         std::chrono::milliseconds limit = std::chrono::seconds(15));
  // The next message the relay sent after its login, of the given "type".
  std::optional<nlohmann::json> next_message(std::string_view type,
                                             std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Every report that arrives within `window`, queued ones first (all are taken).
  std::vector<nlohmann::json> drain(std::chrono::milliseconds window);

 private:
  std::optional<nlohmann::json> read_report(std::chrono::steady_clock::time_point until);

  std::unique_ptr<PeerProcess> peer_;
  int control_ = -1;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::string buffer_;
  std::deque<nlohmann::json> queued_;
};

// A CA and server certificates made with the openssl tool, for wss brokers.
struct TestCertificates {
  std::filesystem::path ca;                          // the CA certificate (PEM)
  std::filesystem::path localhost_cert, localhost_key;  // for localhost and 127.0.0.1
  std::filesystem::path other_cert, other_key;        // for other.test only
};
// Makes them in `dir`; an error when the openssl tool fails.
Result<TestCertificates> make_test_certificates(const std::filesystem::path& dir);

}  // namespace relay::testing
