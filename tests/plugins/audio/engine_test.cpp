#include "plugins/audio/engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "plugins/audio/clips.hpp"
#include "support/run.hpp"
#include "util/random.hpp"

namespace relay::plugins::audio::engine {
namespace {

namespace asio = boost::asio;

Clip clip_of(std::string bytes, float volume = 1.0f) {
  auto owner = std::make_shared<const std::string>(std::move(bytes));
  return Clip{"audio/test", ClipBytes{owner, *owner}, volume};
}

TEST(AudioCommandQueue, SendsFailOnceTheReceiverIsGoneAndQueuedRepliesClose) {
  CommandQueue queue;
  auto outcome = testing::run_sync([&]() -> asio::awaitable<bool> {
    auto slot = std::make_shared<ReplySlot<types::StopClipResponse>>();
    EXPECT_TRUE(queue.send(StopCommand{std::nullopt, ReplySender<types::StopClipResponse>(slot)}));
    queue.close_receiver();  // drops the queued command, and with it the reply's sender
    auto reply = co_await slot->wait();
    co_return !reply.has_value();
  }());
  EXPECT_TRUE(outcome);  // the asker learns that no reply will come
  EXPECT_FALSE(queue.send(StatusCommand{ReplySender<types::AudioStatusResponse>(nullptr)}));
}

TEST(AudioCommandQueue, ReceiveTimesOutAndEndsWhenTheSendersAreGone) {
  CommandQueue queue;
  EXPECT_TRUE(std::holds_alternative<CommandQueue::TimedOut>(queue.receive(std::chrono::milliseconds(10))));
  EXPECT_TRUE(queue.send(StatusCommand{ReplySender<types::AudioStatusResponse>(nullptr)}));
  queue.close_senders();
  // A command sent before the close is still handed out, then the queue reports its end.
  EXPECT_TRUE(std::holds_alternative<AudioCommand>(queue.receive(std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<CommandQueue::Closed>(queue.receive(std::nullopt)));
}

TEST(AudioEngine, AnswersCommandsInOrderAndDrawsDistinctIds) {
  testing::audio::use_disk_output();
  auto engine = AudioEngine::start(4);
  const std::string clip = testing::audio::tone("wav", 5.0);
  auto ids = testing::run_sync(
      [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (int i = 0; i < 3; ++i) {
          auto played = co_await engine.play(clip_of(clip));
          EXPECT_TRUE(played.has_value());
          if (played) out.push_back(played->clip_id);
        }
        auto status = co_await engine.status();
        EXPECT_TRUE(status.has_value() && status->stream_open);
        if (status) {
          EXPECT_EQ(status->active_clips.size(), 3u);
          for (std::size_t i = 0; i < status->active_clips.size() && i < out.size(); ++i)
            EXPECT_EQ(status->active_clips[i].clip_id, out[i]);
        }
        auto stopped = co_await engine.stop(std::nullopt);
        EXPECT_EQ(stopped->stopped, 3u);
        co_return out;
      }(),
      2);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
  for (const auto& id : ids) {
    EXPECT_EQ(id.size(), kClipIdLength);
    EXPECT_EQ(id.find_first_not_of(util::kIdAlphabet), std::string::npos);
  }
}

TEST(AudioEngine, ManyRequestsMayWaitAtOnce) {
  testing::audio::use_disk_output();
  auto engine = AudioEngine::start(32);
  const std::string clip = testing::audio::tone("ogg", 10.0);
  // Forty plays from coroutines on four threads: 32 are accepted, 8 refused, none lost.
  std::atomic<int> accepted{0}, refused{0};
  testing::run_sync(
      [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto done = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < 40; ++i) {
          asio::co_spawn(
              executor,
              [&, done]() -> asio::awaitable<void> {
                auto played = co_await engine.play(clip_of(clip));
                (played ? accepted : refused)++;
                if (!played) {
                  EXPECT_TRUE(played.error().is<error::TooManyClips>());
                }
                ++*done;
              },
              asio::detached);
        }
        asio::steady_timer timer(executor);
        for (int i = 0; i < 400 && done->load() < 40; ++i) {
          timer.expires_after(std::chrono::milliseconds(25));
          co_await timer.async_wait(asio::use_awaitable);
        }
      }(),
      4);
  EXPECT_EQ(accepted.load(), 32);
  EXPECT_EQ(refused.load(), 8);
}

}  // namespace
}  // namespace relay::plugins::audio::engine
