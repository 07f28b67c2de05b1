#pragma once
// The client of the paired bridge's version 2 resource interface ("/clip/v2").
//
// A client holds the bridge's address, its application key and the name its
// certificate must carry, nothing that changes: no cache, no connection state.
// Every operation makes its requests one after the other through the
// process's one bridge HTTP client (30 seconds per request, connecting
// included) and reports every failure as a HueError; it never retries and logs
// nothing. That client keeps one TLS connection per bridge open between
// requests for up to 30 seconds unused; a kept connection found closed is
// replaced by a new one, and every new one is verified as below.
//
// Trust: only the two bridge roots built into the program. The certificate must
// name the stored bridge id (compared without regard to case); with no stored
// id only the chain is checked. The connection always goes to the address.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "db/pool.hpp"
#include "http/client.hpp"
#include "json/reader.hpp"
#include "plugins/hue/error.hpp"
#include "plugins/hue/types.hpp"

namespace relay::state {
class SharedState;
}

namespace relay::plugins::hue {

struct StoredBridge;
class HueBridgeStore;

inline constexpr std::chrono::milliseconds kBridgeRequestTimeout{30000};

// The outcome of switching every light: how many were addressed, and one
// "name: message" text per light that refused, in the bridge's order.
struct AllLightsReport {
  std::uint64_t lights = 0;
  std::vector<std::string> failures;

  std::uint64_t switched() const { return lights - failures.size(); }
};

class HueClient {
 public:
  // A client for the bridge at `address` with its application key. `bridge_id`, when
  // known, is the name the bridge's certificate must carry. Sends nothing.
  HueClient(boost::asio::ip::address address, std::string api_key, std::optional<std::string> bridge_id);
  // The same for a stored bridge.
  static HueClient for_bridge(const StoredBridge& bridge);

  // A client for the stored bridge, read afresh from the store: BridgeNotPaired when
  // there is none, the store's Store or StoredAddress failures unchanged. Leaves
  // `last_connected_at` alone.
  static boost::asio::awaitable<HueResult<HueClient>> connect(const state::SharedState& state);
  static boost::asio::awaitable<HueResult<HueClient>> connect(const db::Pool& pool);
  static boost::asio::awaitable<HueResult<HueClient>> connect(const HueBridgeStore& store);

  // The same client with another limit per request (the default is 30 seconds).
  HueClient with_timeout(std::chrono::milliseconds timeout) const;

  // "https://192.168.1.2:443/clip/v2", "https://[fe80::1]:443/clip/v2".
  std::string base_url() const;

  // A request to the base URL followed by `path`, with the key header and the bridge's
  // trust settings; Transport when it cannot be built.
  HueResult<http::ClientRequest> request(std::string method, std::string_view path) const;

  // "/resource/{kind}/{id}" with the id percent-encoded as one segment; none for an id
  // of "", "." or "..", which no encoding keeps from meaning another path.
  static std::optional<std::string> resource_path(ResourceKind kind, std::string_view id);

  // PUT of `body` to `path`: CommandStatus for a status outside 2xx; success for an empty
  // or blank answer or one with data; Api for an answer with errors and no data; Decode
  // (the operation's kind) for one that is no envelope.
  boost::asio::awaitable<HueResult<void>> command(HueOperation operation, std::string path,
                                                  const json::Value& body) const;

  // ---- reads ----
  boost::asio::awaitable<HueResult<std::vector<Light>>> get_all_lights() const;
  // NotFound when the bridge answers 404.
  boost::asio::awaitable<HueResult<Light>> get_light(std::string id) const;
  // Rooms or zones (`kind` Room or Zone), children not expanded.
  boost::asio::awaitable<HueResult<std::vector<Group>>> groups_of_kind(ResourceKind kind) const;
  // Each device's light services; a device listed twice keeps its later entry.
  boost::asio::awaitable<HueResult<DeviceLightMap>> device_lights() const;
  // Rooms, then zones, in the bridge's order, each with its children expanded to member lights.
  boost::asio::awaitable<HueResult<std::vector<Group>>> get_all_groups() const;
  // The first room or zone whose id, or whose grouped-light service's rid, is `id`;
  // NotFound (kind room) otherwise.
  boost::asio::awaitable<HueResult<Group>> group(std::string id) const;
  boost::asio::awaitable<HueResult<api::GroupState>> group_state(std::string id) const;
  boost::asio::awaitable<HueResult<std::vector<Scene>>> get_all_scenes() const;
  boost::asio::awaitable<HueResult<Scene>> get_scene(std::string id) const;
  boost::asio::awaitable<HueResult<BridgeConfig>> get_bridge_config() const;
  boost::asio::awaitable<HueResult<Device>> get_device(std::string id) const;

  // ---- writes ----
  boost::asio::awaitable<HueResult<void>> set_light_state(std::string id, const SetLightRequest& body) const;
  // Sends to the group's grouped-light service (NotFound, kind grouped_light, without
  // one; nothing is sent), then answers the group's state read afterwards.
  boost::asio::awaitable<HueResult<api::GroupState>> set_group_action(std::string id,
                                                                      const SetLightRequest& body) const;
  // Recalls the scene; the caller reads it back if it needs it.
  boost::asio::awaitable<HueResult<void>> recall_scene(std::string id, const ActivateSceneRequest& body) const;
  // Reads every light, then switches each in turn; a refusal is recorded and the loop goes on.
  boost::asio::awaitable<HueResult<AllLightsReport>> set_all_lights(bool on) const;

 private:
  boost::asio::awaitable<HueResult<http::ClientResponse>> send(http::ClientRequest request) const;
  template <class T>
  boost::asio::awaitable<HueResult<HueResponse<T>>> fetch(ResourceKind kind) const;
  template <class T>
  boost::asio::awaitable<HueResult<HueResponse<T>>> fetch_by_id(ResourceKind kind, std::string id) const;
  template <class T>
  static HueResult<HueResponse<T>> envelope(const http::ClientResponse& response, ResourceKind kind);

  boost::asio::ip::address address_;
  std::string api_key_;  // a secret: in the request header only
  std::optional<std::string> bridge_id_;
  std::chrono::milliseconds timeout_ = kBridgeRequestTimeout;
};

}  // namespace relay::plugins::hue
