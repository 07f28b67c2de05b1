#include "plugins/hue/status.hpp"

#include <fmt/format.h>

#include "api/types.hpp"
#include "state/shared_state.hpp"
#include "util/ip.hpp"

namespace relay::plugins::hue {

namespace asio = boost::asio;

asio::awaitable<HueResult<ProbeOutcome>> probe_bridge(const HueBridgeStore& store, const StoredBridge& bridge,
                                                      std::chrono::milliseconds timeout) {
  const HueClient client = HueClient::for_bridge(bridge).with_timeout(timeout);
  auto config = co_await client.get_bridge_config();
  if (!config) co_return ProbeOutcome(std::unexpected(std::move(config.error())));
  auto touched = co_await store.touch(bridge.id);
  if (!touched) co_return std::unexpected(std::move(touched.error()));

  std::string name = "Hue Bridge";
  if (config->owner) {
    auto device = co_await client.get_device(config->owner->rid);
    if (device && device->metadata) name = std::move(device->metadata->name);
  }
  co_return ProbeOutcome(BridgeContact{std::move(config->bridge_id), std::move(name)});
}

asio::awaitable<http::Response> get_relay_status(std::shared_ptr<state::SharedState> state) {
  const HueBridgeStore store(state->key_store.pool());
  auto stored = co_await store.get_bridge();
  if (!stored) co_return stored.error().into_response();
  if (!*stored) co_return http::Response::json(200, api::RelayStatus::not_configured().to_json());
  const StoredBridge& bridge = **stored;
  auto probed = co_await probe_bridge(store, bridge);
  if (!probed) co_return probed.error().into_response();
  std::string address = util::ip_text(bridge.ip_address);
  if (!*probed) {
    auto status = api::RelayStatus::disconnected(std::move(address),
                                                 fmt::format("Connection failed: {}", probed->error().message()));
    co_return http::Response::json(200, status.to_json());
  }
  auto status = api::RelayStatus::connected_to(std::move(address), std::move((*probed)->bridge_id),
                                               std::move((*probed)->name));
  co_return http::Response::json(200, status.to_json());
}

}  // namespace relay::plugins::hue
