#pragma once
// The playback engine: one thread, "relay-audio", that decodes clips, plays
// them mixed on the default output device (open only while something plays)
// and answers the handlers' commands one at a time, in arrival order.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "plugins/audio/commands.hpp"
#include "plugins/audio/error.hpp"
#include "plugins/audio/types.hpp"

namespace relay::plugins::audio::engine {

// The longest clip, both for refusing a declared duration and for cutting playback.
inline constexpr double kMaxClipSecs = 300.0;
inline constexpr std::size_t kClipIdLength = 21;
inline constexpr std::chrono::milliseconds kReceiveTimeout{100};

// A handle on the engine, shared by the plugin and its routers. The thread
// ends once the last handle is gone.
class AudioEngine {
 public:
  // Starts the engine thread. When the thread cannot start, the failure is
  // logged and every command answers EngineStopped.
  static AudioEngine start(std::uint64_t max_concurrent_clips);

  // Decodes and starts a clip: its identifier and duration, or why it does not play.
  boost::asio::awaitable<std::expected<types::PlayClipResponse, error::AudioError>> play(Clip clip) const;
  // Stops one clip by identifier, or every clip when none is given.
  boost::asio::awaitable<std::expected<types::StopClipResponse, error::AudioError>> stop(
      std::optional<std::string> clip_id) const;
  // Whether the output is open and what plays, in starting order.
  boost::asio::awaitable<std::expected<types::AudioStatusResponse, error::AudioError>> status() const;

  struct Handle;

 private:
  explicit AudioEngine(std::shared_ptr<Handle> commands) : commands_(std::move(commands)) {}
  std::shared_ptr<Handle> commands_;
};

// The engine thread's loop over the commands, until no sender is left.
void run(CommandQueue& commands, std::uint64_t max_concurrent_clips);

}  // namespace relay::plugins::audio::engine
