#pragma once
// The paired bridge: its stored record in the state database, and the
// records of the bridge's version 1 pairing exchange.
//
// The table `hue_bridge` holds at most one row. The application key is kept
// in it protected at rest (platform/secret_box.hpp, under a key file beside
// the database); a value without the protection mark is taken as the key
// itself, so a plain key already stored keeps working. The key is never
// logged, printed or part of an error.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "db/pool.hpp"
#include "http/client.hpp"
#include "json/bind.hpp"
#include "plugins/hue/error.hpp"
#include "util/time.hpp"

namespace relay::plugins::hue {

// One row of `hue_bridge`. Has no text form of its own: `api_key` is a secret.
struct StoredBridge {
  std::string id;  // 21 random identifier symbols, new at every pairing
  boost::asio::ip::address ip_address;
  std::string api_key;  // plain here; protected in the database
  std::optional<std::string> bridge_id;
  util::UtcTime paired_at;
  std::optional<util::UtcTime> last_connected_at;
};

// How long pairing without an address looks for a bridge.
inline constexpr std::chrono::milliseconds kPairingDiscoveryTimeout{5000};

// The file, beside the state database, that holds the key protecting stored application keys.
inline constexpr std::string_view kKeyProtectionFileName = "state-secret.key";

// A handle on the state database's pool; holds nothing else, so every call sees the current row.
class HueBridgeStore {
 public:
  explicit HueBridgeStore(db::Pool pool) : pool_(std::move(pool)) {}

  // The stored bridge, or none. Store for a database failure, a column of the wrong
  // type or a protected key that does not open; StoredAddress for an address that
  // is not an IP literal.
  boost::asio::awaitable<HueResult<std::optional<StoredBridge>>> get_bridge() const;
  // Replaces every row by `bridge` in one transaction: a failed insert keeps the old row.
  boost::asio::awaitable<HueResult<void>> save(StoredBridge bridge) const;
  // Sets `last_connected_at` of the row `id` to now; no such row changes nothing.
  boost::asio::awaitable<HueResult<void>> touch(std::string id) const;
  // Removes the stored bridge (if any).
  boost::asio::awaitable<HueResult<void>> forget() const;

  // Pairs once: with the bridge at `ip`, or else with the first bridge that
  // discovery finds within `discovery_timeout`; asks it for a key, then for its
  // id (a failure falls back to discovery's id, or none), and stores the new
  // record in place of any earlier one. A failure stores nothing. Logs "Using
  // Hue Bridge at: {}" and, on success, "Successfully paired with Hue Bridge".
  boost::asio::awaitable<std::expected<StoredBridge, PairError>> pair(
      std::optional<boost::asio::ip::address> ip,
      std::chrono::milliseconds discovery_timeout = kPairingDiscoveryTimeout) const;

  // Where the key-protection key lives: beside the database file.
  std::filesystem::path key_file() const;

 private:
  db::Pool pool_;
};

// ---- version 1 pairing records -------------------------------------------------------------

// The body of the request for a new application key.
struct CreateUserRequest {
  std::string devicetype;
  json::Value to_json() const;
};

struct CreateUserSuccess {
  std::string username;  // the application key
  std::optional<std::string> clientkey;
};

struct HueV1Error {
  std::uint32_t type = 0;  // 101: the link button was not pressed
  std::string description;
};

// One element of the bridge's answer array.
struct CreateUserResponse {
  std::optional<CreateUserSuccess> success;
  std::optional<HueV1Error> error;
};

// The part of the bridge's version 1 configuration the relay reads.
struct ConfigResponse {
  std::string bridgeid;
};

// One element of the vendor discovery endpoint's answer array.
struct HueDiscoveryEntry {
  std::optional<std::string> id;
  std::string internalipaddress;
};

// The error of one version 1 pairing exchange step.
class PairingError {
 public:
  struct ButtonNotPressed {};
  struct BridgeError {
    std::string text;
  };
  struct RequestFailed {
    http::ClientError error;
  };
  using Kind = std::variant<ButtonNotPressed, BridgeError, RequestFailed>;

  template <class K>
    requires std::is_constructible_v<Kind, K>
  PairingError(K kind) : kind_(std::move(kind)) {}

  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind_);
  }

  // "Button not pressed on bridge", "Bridge error: {}", "Request failed: {}".
  std::string message() const;
  // "ButtonNotPressed", "BridgeError(\"...\")", "RequestFailed(HttpError { ... })".
  std::string debug() const;
  // The client error's message for RequestFailed, else none.
  std::optional<std::string> cause() const;
  // The pairing route's error of the same kind.
  PairError to_pair_error() const;

 private:
  Kind kind_;
};

}  // namespace relay::plugins::hue

namespace relay::json {

template <>
struct Binding<plugins::hue::CreateUserSuccess> {
  using T = plugins::hue::CreateUserSuccess;
  static constexpr std::string_view name = "CreateUserSuccess";
  static constexpr auto members = std::tuple{required("username", &T::username), member("clientkey", &T::clientkey)};
};

template <>
struct Binding<plugins::hue::HueV1Error> {
  using T = plugins::hue::HueV1Error;
  static constexpr std::string_view name = "HueV1Error";
  static constexpr auto members = std::tuple{required("type", &T::type), required("description", &T::description)};
};

template <>
struct Binding<plugins::hue::CreateUserResponse> {
  using T = plugins::hue::CreateUserResponse;
  static constexpr std::string_view name = "CreateUserResponse";
  static constexpr auto members = std::tuple{member("success", &T::success), member("error", &T::error)};
};

template <>
struct Binding<plugins::hue::ConfigResponse> {
  using T = plugins::hue::ConfigResponse;
  static constexpr std::string_view name = "ConfigResponse";
  static constexpr auto members = std::tuple{required("bridgeid", &T::bridgeid)};
};

template <>
struct Binding<plugins::hue::HueDiscoveryEntry> {
  using T = plugins::hue::HueDiscoveryEntry;
  static constexpr std::string_view name = "HueDiscoveryEntry";
  static constexpr auto members =
      std::tuple{member("id", &T::id), required("internalipaddress", &T::internalipaddress)};
};

}  // namespace relay::json
