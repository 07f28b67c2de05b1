#pragma once
// Finding Hue bridges on the local network, and a found bridge's version 1
// pairing exchange.
//
// Discovery asks the vendor's discovery service first and searches with SSDP
// only when the service yields nothing. Neither source is authenticated: a
// found bridge is only an address to pair with. What ties the stored bridge to
// a genuine one later is the certificate the bridge client verifies
// (client.hpp).
//
// The pairing exchange talks plain HTTP to port 80, as bridges speak it. The
// application key never reaches a log, a message or an error: in the one URL
// that carries it, errors show it as "***".
//
// Test builds read three hooks where they are used:
// QUORVANE_RELAY_TEST_HUE_HTTP_PORT (the port of both version 1 requests),
// QUORVANE_RELAY_TEST_HUE_DISCOVERY_URL (the discovery query's URL, http or
// https; https also trusts QUORVANE_RELAY_TEST_EXTRA_CA_FILE) and
// QUORVANE_RELAY_TEST_HUE_SSDP_TARGET ("ADDRESS:PORT" the search is sent to).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "error.hpp"
#include "plugins/hue/pairing.hpp"

namespace relay::plugins::hue {

// The vendor's published bridge-discovery service, asked at its root path.
inline constexpr std::string_view kDiscoveryUrl = "https://discovery.meethue.com/";
// The device type under which the relay asks a bridge for a key.
inline constexpr std::string_view kDeviceType = "wyxxrgbd-uheeq#ohompq";
// The limits of the two version 1 requests.
inline constexpr std::chrono::milliseconds kCreateUserTimeout{30000};
inline constexpr std::chrono::milliseconds kBridgeIdTimeout{10000};
// The MX of the search: how long a device may wait before it answers.
inline constexpr std::chrono::seconds kSsdpMaxWait{3};
// A search ends once this many bridges were found.
inline constexpr std::size_t kSsdpMaxBridges = 64;

// A bridge found by discovery or named by address.
struct DiscoveredBridge {
  std::optional<std::string> id;  // as the discovery service reported it
  boost::asio::ip::address ip;

  // Asks the bridge for a new application key under kDeviceType (POST /api):
  // ButtonNotPressed for the bridge's error 101; BridgeError for an error
  // status, an unreadable or empty answer or another bridge error (texts cut
  // to 500 characters); RequestFailed when no answer arrives within `timeout`.
  // Only the first element of the answer counts.
  boost::asio::awaitable<std::expected<CreateUserSuccess, PairingError>> pair(
      std::chrono::milliseconds timeout = kCreateUserTimeout) const;

  // The bridge's own id (`bridgeid` of GET /api/KEY/config), as the bridge wrote it:
  // BridgeError "Bridge returned error: ..." for an error status, RequestFailed
  // for no answer or an answer without a text `bridgeid`.
  boost::asio::awaitable<std::expected<std::string, PairingError>> fetch_bridge_id(
      std::string_view api_key, std::chrono::milliseconds timeout = kBridgeIdTimeout) const;

  // The record of a pairing that gave `api_key`: a new 21-symbol id, this
  // bridge's address, the key, the id `fetched` gave (its failure counts as
  // none) or else the one discovery reported, and now as both `paired_at` and
  // `last_connected_at`. Stores nothing.
  StoredBridge new_record(std::string api_key, const std::expected<std::string, PairingError>& fetched) const;
};

class BridgeDiscovery {
 public:
  // `timeout` bounds the discovery query as a whole and each wait for an SSDP answer.
  explicit BridgeDiscovery(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::chrono::milliseconds timeout() const { return timeout_; }

  // The service's bridges when it names any (its failure is only logged at DEBUG),
  // else the SSDP search's, run on the blocking pool. An empty list is no failure.
  boost::asio::awaitable<Result<std::vector<DiscoveredBridge>>> discover() const;

  // The service's entries whose `internalipaddress` is an IP literal, in its order.
  boost::asio::awaitable<Result<std::vector<DiscoveredBridge>>> query_hue_endpoint() const;

  // Blocking: one M-SEARCH, then every answer whose LOCATION URL has an address
  // literal as its host, in arrival order, duplicates kept. Each wait lasts at
  // most `timeout`; the search as a whole ends `timeout` plus the MX after the
  // request was sent, or at the 64th bridge.
  static Result<std::vector<DiscoveredBridge>> search_ssdp(std::chrono::milliseconds timeout);

 private:
  std::chrono::milliseconds timeout_;
};

// The search datagram: six lines, each ending in CR LF, the last one empty.
std::string_view ssdp_search_request();

// The address that a search answer names: the first line whose first nine
// characters are "LOCATION:" (any case), its value trimmed and read as a URL
// whose host must be an IPv4 or IPv6 literal. None otherwise.
std::optional<boost::asio::ip::address> ssdp_location_address(std::string_view answer);

}  // namespace relay::plugins::hue
