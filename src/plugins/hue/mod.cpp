#include "plugins/hue/mod.hpp"

#include <string>
#include <utility>

#include "api/types.hpp"
#include "plugins/hue/handlers.hpp"
#include "plugins/hue/status.hpp"

namespace relay::plugins::hue {

namespace asio = boost::asio;

namespace {

using IdHandler = asio::awaitable<http::Response> (*)(State, std::string);
using IdBodyHandler = asio::awaitable<http::Response> (*)(State, std::string, http::Request);

http::Handler with_id(State state, IdHandler handler) {
  return [state = std::move(state), handler](http::Request req) { return handler(state, std::string(req.param("id"))); };
}

asio::awaitable<http::Response> call_with_body(State state, IdBodyHandler handler, http::Request req) {
  std::string id(req.param("id"));
  co_return co_await handler(std::move(state), std::move(id), std::move(req));
}

http::Handler with_id_and_body(State state, IdBodyHandler handler) {
  return [state = std::move(state), handler](http::Request req) { return call_with_body(state, handler, std::move(req)); };
}

// The router refuses an `:id` whose percent-decoding is not UTF-8 before the
// handler runs, in plain text; the Hue routes answer every refusal with the
// error body. (No Hue handler answers plain text itself.)
asio::awaitable<http::Response> refusals_as_error_body(http::Request req, http::Handler next) {
  http::Response res = co_await next(std::move(req));
  const std::string* type = res.headers.find("content-type");
  if (res.status == 400 && type && type->starts_with("text/plain")) co_return api::error_response(400, std::move(res.body));
  co_return res;
}

}  // namespace

asio::awaitable<Status> HuePlugin::init(std::shared_ptr<state::SharedState>) { co_return Status{}; }

http::Router HuePlugin::routes(std::shared_ptr<state::SharedState> state) const {
  http::Router router;
  router.get("/bridge", [state](http::Request) { return get_relay_status(state); });
  router.post("/bridge/pair", [state](http::Request req) { return pair_bridge(state, std::move(req)); });
  router.get("/lights", [state](http::Request) { return list_lights(state); });
  router.get("/lights/:id", with_id(state, &get_light));
  router.put("/lights/:id/state", with_id_and_body(state, &set_light_state));
  router.get("/groups", [state](http::Request) { return list_groups(state); });
  router.get("/groups/:id", with_id(state, &get_group_state));
  router.put("/groups/:id/action", with_id_and_body(state, &set_group_action));
  router.get("/scenes", [state](http::Request) { return list_scenes(state); });
  router.get("/scenes/:id", with_id(state, &get_scene));
  router.post("/scenes/:id/activate", with_id_and_body(state, &recall_scene));
  router.layer(&refusals_as_error_body);
  return router;
}

}  // namespace relay::plugins::hue
