#include "plugins/audio/handlers.hpp"

#include <cmath>

#include "api/json.hpp"
#include "api/types.hpp"
#include "plugins/audio/types.hpp"
#include "state/shared_state.hpp"

namespace relay::plugins::audio {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDefaultContentType = "application/octet-stream";

http::Response query_rejection(std::string_view reason) {
  http::Response res;
  res.status = 400;
  res.headers.set("content-type", "text/plain; charset=utf-8");
  res.body = "Failed to deserialize query string: " + std::string(reason);
  return res;
}

template <class T>
http::Response answer(const std::expected<T, error::AudioError>& result) {
  if (!result) return result.error().into_response();
  return http::Response::json(200, result->to_json());
}

}  // namespace

asio::awaitable<http::Response> play_handler(std::shared_ptr<state::SharedState> state, engine::AudioEngine engine,
                                             http::Request req, std::uint64_t body_limit) {
  auto query = types::PlayQuery::parse(req.query());
  if (!query) co_return query_rejection(query.error());
  // NaN fails both comparisons and is refused with the rest.
  if (!(query->volume >= 0.0f && query->volume <= 2.0f))
    co_return error::AudioError(error::VolumeOutOfRange{}).into_response();

  // The request itself owns the body; the clip shares it with the decoder.
  auto owner = std::make_shared<http::Request>(std::move(req));
  auto body = co_await owner->read_body(body_limit);
  if (!body) co_return api::error_response(400, body.error().message());
  if (body->empty()) co_return error::AudioError(error::EmptyBody{}).into_response();
  std::uint64_t max = state->config.audio.max_clip_bytes;
  if (body->size() > max) co_return error::AudioError(error::TooLarge{body->size(), max}).into_response();

  auto content_type = owner->headers.find_valid("content-type");
  engine::Clip clip{std::string(content_type.value_or(kDefaultContentType)), ClipBytes{owner, *body}, query->volume};
  co_return answer(co_await engine.play(std::move(clip)));
}

asio::awaitable<http::Response> stop_handler(engine::AudioEngine engine, http::Request req, std::uint64_t body_limit) {
  auto body = co_await api::json_body<types::StopClipRequest>(req, body_limit);
  if (!body) co_return api::error_response(400, body.error().message());
  co_return answer(co_await engine.stop(std::move(body->clip_id)));
}

asio::awaitable<http::Response> status_handler(engine::AudioEngine engine) {
  co_return answer(co_await engine.status());
}

}  // namespace relay::plugins::audio
