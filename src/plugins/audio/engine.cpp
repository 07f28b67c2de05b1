#include "plugins/audio/engine.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <vector>

#ifdef __linux__
#include <pthread.h>
#endif

#include "logging.hpp"
#include "plugins/audio/output.hpp"
#include "util/quote.hpp"
#include "util/random.hpp"

namespace relay::plugins::audio::engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quorvane_relay::plugins::audio::engine";
constexpr std::uint64_t kMaxClipFrames = static_cast<std::uint64_t>(kMaxClipSecs) * kSampleRate;

struct PlayingClip {
  std::string clip_id;
  std::string content_type;
  std::optional<double> duration;
  std::unique_ptr<Player> player;
  std::uint64_t bytes = 0;
};

// Everything the engine thread owns; nothing else touches it.
class EngineThread {
 public:
  explicit EngineThread(std::uint64_t max_concurrent_clips) : max_concurrent_clips_(max_concurrent_clips) {}

  ~EngineThread() {
    clips_.clear();  // players first: their sound stops before the device closes
    stream_.reset();
  }

  bool idle() const { return clips_.empty(); }

  void drop_finished() {
    std::erase_if(clips_, [](const PlayingClip& c) { return c.player->empty(); });
    if (clips_.empty()) stream_.reset();
  }

  void handle(AudioCommand& command) {
    std::visit([this](auto& c) { on(c); }, command);
  }

 private:
  void on(PlayCommand& command) { command.reply.send(play(command.clip)); }

  void on(StopCommand& command) {
    std::size_t before = clips_.size();
    if (command.clip_id)
      std::erase_if(clips_, [&](const PlayingClip& c) { return c.clip_id == *command.clip_id; });
    else
      clips_.clear();
    if (clips_.empty()) stream_.reset();
    command.reply.send(types::StopClipResponse{before - clips_.size(), clips_.size()});
  }

  void on(StatusCommand& command) {
    types::AudioStatusResponse status;
    status.stream_open = stream_ != nullptr;
    for (const auto& clip : clips_)
      status.active_clips.push_back(
          types::ActiveClip{clip.clip_id, clip.content_type, clip.bytes, clip.player->position_secs(), clip.duration});
    command.reply.send(std::move(status));
  }

  PlayResult play(Clip& clip) {
    if (clips_.size() >= max_concurrent_clips_)
      return std::unexpected(error::TooManyClips{clips_.size(), max_concurrent_clips_});
    std::uint64_t size = clip.bytes.data.size();
    auto decoder = Decoder::open(std::move(clip.bytes));
    if (!decoder) return std::unexpected(error::Undecodable{decoder.error().message()});
    std::optional<double> duration = (*decoder)->duration_secs();
    if (duration && *duration > kMaxClipSecs) return std::unexpected(error::TooLong{*duration});
    if (!stream_) {
      auto opened = OutputStream::open_default();
      if (!opened) return std::unexpected(error::NoDevice{opened.error().message()});
      stream_ = std::move(*opened);
    }
    auto player = stream_->mixer()->play(std::move(*decoder), clip.volume, kMaxClipFrames);
    std::string id = util::random_id(kClipIdLength);
    clips_.push_back(PlayingClip{id, std::move(clip.content_type), duration, std::move(player), size});
    return types::PlayClipResponse{std::move(id), duration, clips_.size()};
  }

  std::uint64_t max_concurrent_clips_;
  std::vector<PlayingClip> clips_;  // in starting order
  std::unique_ptr<OutputStream> stream_;
};

std::string os_error_debug(const std::system_error& e) {
  return fmt::format("Os {{ code: {}, message: {} }}", e.code().value(),
                     util::debug_quoted(std::string_view(e.code().message())));
}

template <class T>
asio::awaitable<std::expected<T, error::AudioError>> ask(CommandQueue& queue, auto make_command) {
  auto slot = std::make_shared<ReplySlot<T>>();
  if (!queue.send(make_command(ReplySender<T>(slot)))) co_return std::unexpected(error::EngineStopped{});
  auto reply = co_await slot->wait();
  if (!reply) co_return std::unexpected(error::EngineStopped{});
  co_return std::move(*reply);
}

}  // namespace

// The senders' side of the queue and the thread that drains it. The last
// handle closes the queue and waits for the thread to let go of the device,
// so no playback outlives the engine's owner.
struct AudioEngine::Handle {
  std::shared_ptr<CommandQueue> queue = std::make_shared<CommandQueue>();
  std::thread thread;

  ~Handle() {
    queue->close_senders();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }
};

void run(CommandQueue& commands, std::uint64_t max_concurrent_clips) {
  EngineThread engine(max_concurrent_clips);
  while (true) {
    auto received = commands.receive(engine.idle() ? std::nullopt : std::optional(kReceiveTimeout));
    if (std::holds_alternative<CommandQueue::Closed>(received)) break;
    engine.drop_finished();
    if (auto* command = std::get_if<AudioCommand>(&received)) engine.handle(*command);
  }
}

AudioEngine AudioEngine::start(std::uint64_t max_concurrent_clips) {
  auto handle = std::make_shared<Handle>();
  try {
    handle->thread = std::thread([queue = handle->queue, max_concurrent_clips] {
#ifdef __linux__
      pthread_setname_np(pthread_self(), "relay-audio");
#endif
      try {
        run(*queue, max_concurrent_clips);
      } catch (const std::exception& e) {
        RELAY_ERROR(kTarget, "The audio engine thread failed", log::field("error", e.what()));
      }
      queue->close_receiver();
      release_output_thread_state();
    });
  } catch (const std::system_error& e) {
    RELAY_ERROR(kTarget, "Failed to start the audio engine thread", log::field("error", os_error_debug(e)));
    handle->queue->close_receiver();
  }
  return AudioEngine(std::move(handle));
}

asio::awaitable<std::expected<types::PlayClipResponse, error::AudioError>> AudioEngine::play(Clip clip) const {
  auto reply = co_await ask<PlayResult>(*commands_->queue, [&](ReplySender<PlayResult> sender) {
    return AudioCommand(PlayCommand{std::move(clip), std::move(sender)});
  });
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::move(*reply);
}

asio::awaitable<std::expected<types::StopClipResponse, error::AudioError>> AudioEngine::stop(
    std::optional<std::string> clip_id) const {
  co_return co_await ask<types::StopClipResponse>(*commands_->queue, [&](ReplySender<types::StopClipResponse> sender) {
    return AudioCommand(StopCommand{std::move(clip_id), std::move(sender)});
  });
}

asio::awaitable<std::expected<types::AudioStatusResponse, error::AudioError>> AudioEngine::status() const {
  co_return co_await ask<types::AudioStatusResponse>(
      *commands_->queue,
      [](ReplySender<types::AudioStatusResponse> sender) { return AudioCommand(StatusCommand{std::move(sender)}); });
}

}  // namespace relay::plugins::audio::engine
