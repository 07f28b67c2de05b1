#pragma once
// Whether the paired bridge answers: the probe that the route GET /bridge and
// the `hue status` command share, and the route's handler.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "plugins/hue/client.hpp"
#include "plugins/hue/error.hpp"
#include "plugins/hue/pairing.hpp"

namespace relay::state {
class SharedState;
}

namespace relay::plugins::hue {

// What a bridge that answered the probe reported.
struct BridgeContact {
  std::string bridge_id;  // of the bridge resource just read, not the stored one
  std::string name;       // the owner device's name, or "Hue Bridge"
};

// A probe's outcome: the contact, or why the bridge is not usable.
using ProbeOutcome = std::expected<BridgeContact, HueError>;

// Reads the bridge resource of `bridge` (exactly one entry, each request
// bounded by `timeout`). When it answers, records the contact with `touch` on
// the row `bridge.id` before anything else, then reads the owner device's
// name; a failed device read, no owner or no metadata give "Hue Bridge".
// The outer error is only the failure of `touch`.
boost::asio::awaitable<HueResult<ProbeOutcome>> probe_bridge(
    const HueBridgeStore& store, const StoredBridge& bridge,
    std::chrono::milliseconds timeout = kBridgeRequestTimeout);

// GET /bridge: 200 with a RelayStatus, or the store's HueError answer.
boost::asio::awaitable<http::Response> get_relay_status(std::shared_ptr<state::SharedState> state);

}  // namespace relay::plugins::hue
