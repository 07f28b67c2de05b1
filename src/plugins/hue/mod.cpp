#include "plugins/hue/mod.hpp"

#include <string>
#include <utility>

#include "api/types.hpp"
#include "plugins/hue/handlers.hpp"
#include "plugins/hue/status.hpp"
#include "util/utf8.hpp"

namespace relay::plugins::hue {

namespace asio = boost::asio;

namespace {

using IdHandler = asio::awaitable<http::Response> (*)(State, std::string);
using IdBodyHandler = asio::awaitable<http::Response> (*)(State, std::string, http::Request);

// An `:id` whose percent-decoding is no UTF-8 text is refused before the handler runs.
std::optional<http::Response> refuse_id(const http::Request& req) {
  if (util::is_valid_utf8(req.param("id"))) return std::nullopt;
  return api::error_response(400, "Invalid URL: path parameter `id` is not valid UTF-8");
}

asio::awaitable<http::Response> call_with_id(State state, IdHandler handler, http::Request req) {
  if (auto refused = refuse_id(req)) co_return std::move(*refused);
  co_return co_await handler(std::move(state), std::string(req.param("id")));
}

asio::awaitable<http::Response> call_with_id_and_body(State state, IdBodyHandler handler, http::Request req) {
  if (auto refused = refuse_id(req)) co_return std::move(*refused);
  std::string id(req.param("id"));
  co_return co_await handler(std::move(state), std::move(id), std::move(req));
}

http::Handler with_id(State state, IdHandler handler) {
  return [state = std::move(state), handler](http::Request req) { return call_with_id(state, handler, std::move(req)); };
}

http::Handler with_id_and_body(State state, IdBodyHandler handler) {
  return [state = std::move(state), handler](http::Request req) {
    return call_with_id_and_body(state, handler, std::move(req));
  };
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
  return router;
}

}  // namespace relay::plugins::hue
