#pragma once
// The relay's one router: health routes, plugins under "/api/<tag>", answers for
// kinds that are not on, behind authentication, CORS and the trace layer. The
// HTTP listener and the broker link both serve it.

#include <memory>

#include "http/router.hpp"

namespace relay::state {
class SharedState;
}

namespace relay::server {

// Builds the finished router; logs the CORS policy and each mounted plugin.
http::Handler create_router(std::shared_ptr<state::SharedState> state);

// {"status":"healthy","version":"0.1.0"}
boost::asio::awaitable<http::Response> health_handler(http::Request req);

// Every built plugin's routes at "/api/<tag>".
http::Router register_plugin_routes(const std::shared_ptr<state::SharedState>& state);

// A 503 fallback at "/api/<tag>" for every kind that is off or needs a mount.
http::Router disabled_plugin_routes(const std::shared_ptr<state::SharedState>& state);

}  // namespace relay::server
