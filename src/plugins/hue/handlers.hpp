#pragma once
// The Hue routes' handlers. Each reads its body, validates and converts it,
// connects to the paired bridge (a fresh client from the stored record),
// talks to the bridge and answers, in that order: a refused body or request
// is answered before the state database or the bridge is touched.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace relay::state {
class SharedState;
}

namespace relay::plugins::hue {

using State = std::shared_ptr<state::SharedState>;

// POST /bridge/pair: 200 with the pairing body, or the PairError answer.
boost::asio::awaitable<http::Response> pair_bridge(State state, http::Request req);

// GET /lights, /groups, /scenes: the list responses in the bridge's order.
boost::asio::awaitable<http::Response> list_lights(State state);
boost::asio::awaitable<http::Response> list_groups(State state);
boost::asio::awaitable<http::Response> list_scenes(State state);

// GET /lights/:id and PUT /lights/:id/state: LightStateResponse.
boost::asio::awaitable<http::Response> get_light(State state, std::string id);
boost::asio::awaitable<http::Response> set_light_state(State state, std::string id, http::Request req);

// GET /groups/:id and PUT /groups/:id/action: GroupStateResponse.
boost::asio::awaitable<http::Response> get_group_state(State state, std::string id);
boost::asio::awaitable<http::Response> set_group_action(State state, std::string id, http::Request req);

// GET /scenes/:id and POST /scenes/:id/activate: SceneDetailResponse.
boost::asio::awaitable<http::Response> get_scene(State state, std::string id);
boost::asio::awaitable<http::Response> recall_scene(State state, std::string id, http::Request req);

}  // namespace relay::plugins::hue
