#include "events/routes.hpp"

#include "api/json.hpp"
#include "json/url.hpp"
#include "state/shared_state.hpp"
#include "util/quote.hpp"

namespace relay::json {
template <>
struct Binding<events::EventSinkRequest> {
  using T = events::EventSinkRequest;
  static constexpr std::string_view name = "EventSinkRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto members = std::tuple{required("sink_id", &T::sink_id), required("url", &T::url),
                                             required("token", &T::token), required("lease_secs", &T::lease_secs)};
};
}  // namespace relay::json

namespace relay::events {

namespace asio = boost::asio;

std::optional<std::string> sink_request_error(const EventSinkRequest& request) {
  if (util::trim_unicode_space(request.sink_id).empty()) return "sink_id must not be empty";
  if (request.token.empty()) return "token must not be empty";
  if (request.url.scheme != "http" && request.url.scheme != "https") return "url must use http or https";
  if (request.lease_secs < 60 || request.lease_secs > 3600) return "lease_secs must be between 60 and 3600";
  return std::nullopt;
}

http::Router routes(std::shared_ptr<state::SharedState> state) {
  http::Router router;
  router.put("/api/events/sink", [state](http::Request req) -> asio::awaitable<http::Response> {
    auto body = co_await api::json_body<EventSinkRequest>(req);
    if (!body) co_return body.error().into_response();
    if (auto problem = sink_request_error(*body)) co_return api::error_response(400, *problem);
    // The sink belongs to the binding whose key signed the request, as the
    // signed-request layer verified it; one revoked since is removed before
    // its first batch.
    if (req.key_binding_id.empty()) co_return http::Response::empty(401);
    state->event_sinks.register_sink(body->sink_id, body->url, body->token, body->lease_secs, req.key_binding_id);
    json::Value answer = json::Value::object();
    answer["live_acp_sessions"] = state->live_acp_sessions->load();
    co_return http::Response::json(200, answer);
  });
  router.del("/api/events/sink/:sink_id", [state](http::Request req) -> asio::awaitable<http::Response> {
    state->event_sinks.remove(req.param("sink_id"));
    co_return http::Response::empty(204);
  });
  return router;
}

}  // namespace relay::events
