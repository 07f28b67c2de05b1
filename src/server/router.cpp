#include "server/router.hpp"

#include <fmt/format.h>

#include "api/types.hpp"
#include "events/routes.hpp"
#include "logging.hpp"
#include "server/auth_middleware.hpp"
#include "server/cors.hpp"
#include "server/trace.hpp"
#include "state/shared_state.hpp"

namespace relay::server {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "quorvane_relay::server";
}

asio::awaitable<http::Response> health_handler(http::Request) {
  json::Value body = json::Value::object();
  body["status"] = "healthy";
  body["version"] = RELAY_VERSION;
  co_return http::Response::json(200, body);
}

http::Router register_plugin_routes(const std::shared_ptr<state::SharedState>& state) {
  http::Router router;
  for (const auto& [tag, plugin] : state->plugins) {
    RELAY_INFO(kTarget, fmt::format("Registering plugin routes: {}", plugin->name()));
    router.nest("/api/" + tag, plugin->routes(state));
  }
  return router;
}

http::Router disabled_plugin_routes(const std::shared_ptr<state::SharedState>& state) {
  http::Router router;
  for (auto kind : plugins::kAllKinds) {
    auto kind_state = plugins::state_of(kind, state->config);
    if (kind_state == plugins::PluginState::on) continue;
    std::string text =
        kind_state == plugins::PluginState::off
            ? fmt::format("The {} plugin is turned off on this Relay; turn it on with `quorvane-relay config enable {}`",
                          plugins::label(kind), plugins::tag(kind))
            : fmt::format("The {} plugin needs a filesystem mount on this Relay; add one with `quorvane-relay "
                          "config mount add`",
                          plugins::label(kind));
    http::Router fallback;
    fallback.fallback([text](http::Request) -> asio::awaitable<http::Response> {
      co_return api::error_response(503, text);
    });
    router.nest(fmt::format("/api/{}", plugins::tag(kind)), std::move(fallback));
  }
  return router;
}

http::Handler create_router(std::shared_ptr<state::SharedState> state) {
  http::Layer cors = build_cors_layer(state->config.server.allowed_origins);

  http::Router api;
  api.get("/api/status", health_handler);
  api.merge(events::routes(state));
  api.merge(register_plugin_routes(state));
  api.merge(disabled_plugin_routes(state));
  api.layer(auth_middleware(state));

  http::Router outer;
  outer.get("/health", health_handler);
  outer.merge(std::move(api));
  outer.layer(std::move(cors));
  outer.layer(trace_layer());
  return outer.build();
}

}  // namespace relay::server
