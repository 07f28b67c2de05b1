#pragma once
// The audio plugin: plays clips sent as raw request bodies on the machine's
// default output, under "/api/audio".

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "config/model.hpp"
#include "plugins/audio/engine.hpp"
#include "plugins/mod.hpp"

namespace relay::plugins::audio {

class AudioPlugin final : public Plugin {
 public:
  // Copies the section's limits; no engine runs until `init`.
  explicit AudioPlugin(const config::AudioConfig& config);

  // Checks the limits in the state's settings, then starts the engine (kept once).
  boost::asio::awaitable<Status> init(std::shared_ptr<state::SharedState> state) override;
  std::string_view tag() const override { return "audio"; }
  std::string_view name() const override { return "Audio"; }
  // POST /play, POST /stop, GET /status; with an engine of their own before `init`.
  http::Router routes(std::shared_ptr<state::SharedState> state) const override;
  // max_clip_bytes + 65536, held at the largest u64 instead of overflowing.
  std::uint64_t max_request_body_bytes() const override;

  // The engine kept by `init`, if any.
  std::optional<engine::AudioEngine> engine() const;

 private:
  std::uint64_t max_clip_bytes_;
  std::uint64_t max_concurrent_clips_;
  mutable std::mutex engine_mutex_;
  std::optional<engine::AudioEngine> engine_;
};

}  // namespace relay::plugins::audio
