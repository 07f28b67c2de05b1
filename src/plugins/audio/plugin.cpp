#include "plugins/audio/plugin.hpp"

#include <limits>

#include "api/types.hpp"
#include "plugins/audio/handlers.hpp"
#include "state/shared_state.hpp"

namespace relay::plugins::audio {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kBodyHeadroom = 65536;

// Reads a body that is still on the connection with the routes' limit, so no
// handler sees more; a longer one is refused here.
http::Layer body_limit_layer(std::uint64_t limit) {
  return [limit](http::Request req, http::Handler next) -> asio::awaitable<http::Response> {
    if (req.has_unread_body()) {
      auto body = co_await req.read_body(limit);
      if (!body) co_return api::error_response(413, body.error().message());
    }
    co_return co_await next(std::move(req));
  };
}

}  // namespace

AudioPlugin::AudioPlugin(const config::AudioConfig& config)
    : max_clip_bytes_(config.max_clip_bytes), max_concurrent_clips_(config.max_concurrent_clips) {}

asio::awaitable<Status> AudioPlugin::init(std::shared_ptr<state::SharedState> state) {
  const auto& audio = state->config.audio;
  if (audio.max_clip_bytes < 65536 || audio.max_clip_bytes > 16777216)
    co_return fail("audio.max_clip_bytes must be between 65536 and 16777216");
  if (audio.max_concurrent_clips < 1 || audio.max_concurrent_clips > 32)
    co_return fail("audio.max_concurrent_clips must be between 1 and 32");
  auto started = engine::AudioEngine::start(max_concurrent_clips_);
  std::lock_guard lock(engine_mutex_);
  // A second init keeps the first engine; the new one ends with this scope.
  if (!engine_) engine_ = std::move(started);
  co_return Status{};
}

std::uint64_t AudioPlugin::max_request_body_bytes() const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return max_clip_bytes_ > kMax - kBodyHeadroom ? kMax : max_clip_bytes_ + kBodyHeadroom;
}

std::optional<engine::AudioEngine> AudioPlugin::engine() const {
  std::lock_guard lock(engine_mutex_);
  return engine_;
}

http::Router AudioPlugin::routes(std::shared_ptr<state::SharedState> state) const {
  auto kept = this->engine();
  engine::AudioEngine engine = kept ? std::move(*kept) : engine::AudioEngine::start(max_concurrent_clips_);
  std::uint64_t limit = max_request_body_bytes();
  http::Router router;
  router.post("/play",
              [state, engine, limit](http::Request req) { return play_handler(state, engine, std::move(req), limit); });
  router.post("/stop", [engine, limit](http::Request req) { return stop_handler(engine, std::move(req), limit); });
  router.get("/status", [engine](http::Request) { return status_handler(engine); });
  router.layer(body_limit_layer(limit));
  return router;
}

}  // namespace relay::plugins::audio
