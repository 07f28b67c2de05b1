#pragma once
// The handlers of the audio routes: check the request, hand it to the engine,
// answer with its reply.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "http/message.hpp"
#include "plugins/audio/engine.hpp"

namespace relay::state {
class SharedState;
}

namespace relay::plugins::audio {

// POST /play: the raw body is the clip; `?volume=` from 0.0 to 2.0.
boost::asio::awaitable<http::Response> play_handler(std::shared_ptr<state::SharedState> state,
                                                    engine::AudioEngine engine, http::Request req,
                                                    std::uint64_t body_limit);
// POST /stop: {"clip_id": "..."} stops one clip, {} or null every clip.
boost::asio::awaitable<http::Response> stop_handler(engine::AudioEngine engine, http::Request req,
                                                    std::uint64_t body_limit);
// GET /status: the open stream and the clips that play.
boost::asio::awaitable<http::Response> status_handler(engine::AudioEngine engine);

}  // namespace relay::plugins::audio
