#pragma once
// The hosted service's pairing API as `dynamic pair` meets it: the fake peer
// tests/peers/fake_pairing_api.py on loopback, and what a successful pairing
// is answered with.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "support/keys.hpp"
#include "support/peer_process.hpp"
#include "support/temp_dir.hpp"

namespace relay::testing {

// The body of a successful pairing answer; each member may be set apart.
struct PairingAnswer {
  std::string workspace_id = "ws_123";
  std::string connection_id = "conn_456";
  std::string relay_identity_id = "rid_789";
  std::string websocket_url = "wss://broker.example.com/ws";
  std::string api_key = "relay_operation_secret_0123456789";
  std::string workspace_public_key = new_public_key();
  std::string key_name = "Tamsek workspace";

  // The answer as the service writes it.
  std::string body() const;
};

// The fake pairing API in a folder of its own, running while the object lives.
// It records every request and answers each with the reply last set.
class FakePairingApi {
 public:
  // Starts it and waits (at most 10 s) until it listens; a test failure when it does not.
  FakePairingApi();

  int port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by `rest`.
  std::string base(std::string_view rest = "") const;
  // The answer to every later request, in the peer's form: {"status": 200,
  // "body": "...", "content_type": "application/json", "hold_until": PATH, ...}.
  void reply(const json::Value& reply) const;
  // A successful pairing answered with `answer`.
  void reply(const PairingAnswer& answer) const;
  // One JSON line per request received so far: {"method", "path", "headers", "body"}.
  std::filesystem::path requests_file() const { return dir_ / "requests.jsonl"; }
  // A folder for the test's own files (the peer's `hold_until` marks).
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<PeerProcess> peer_;
  int port_ = 0;
};

}  // namespace relay::testing
