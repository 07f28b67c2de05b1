#pragma once
// The engine's command channel: an unbounded queue from the request handlers
// to the engine thread, and a single-use reply channel per command that the
// asking coroutine awaits without blocking its thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "plugins/audio/decoder.hpp"
#include "plugins/audio/error.hpp"
#include "plugins/audio/types.hpp"

namespace relay::plugins::audio::engine {

// A clip handed over for playing; `volume` already lies in 0.0 to 2.0.
struct Clip {
  std::string content_type;
  ClipBytes bytes;
  float volume = 1.0f;
};

// A single-use reply: the engine thread delivers once, the asking coroutine
// awaits it without blocking its thread. The slot holds no executor of its
// own, so it may be released on either side last.
template <class T>
class ReplySlot {
 public:
  // Engine side: the reply, or none when no reply will come. Only the first call counts.
  void deliver(std::optional<T> value) {
    std::function<void(std::optional<T>)> waiter;
    {
      std::lock_guard lock(mutex_);
      if (delivered_) return;
      delivered_ = true;
      if (!waiter_) {
        value_ = std::move(value);
        return;
      }
      waiter = std::move(waiter_);
    }
    waiter(std::move(value));
  }

  // Asker side: completes on the awaiting coroutine's executor. The caller
  // keeps the slot alive while it waits.
  boost::asio::awaitable<std::optional<T>> wait() {
    // The initiation captures only `this`: a non-trivial capture in a temporary
    // inside a co_await expression is destroyed twice by g++ 12.
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::optional<T>)>(
        [this](auto handler) { start_wait(std::move(handler)); }, boost::asio::use_awaitable);
  }

 private:
  template <class Handler>
  void start_wait(Handler handler) {
    // Counted as work, so the asker's executor stays up until the reply is posted to it.
    boost::asio::any_io_executor executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                                boost::asio::execution::outstanding_work.tracked);
    auto shared = std::make_shared<Handler>(std::move(handler));
    std::function<void(std::optional<T>)> resume = [executor, shared](std::optional<T> value) {
      boost::asio::post(executor, [shared, value = std::move(value)]() mutable { (*shared)(std::move(value)); });
    };
    std::unique_lock lock(mutex_);
    if (!delivered_) {
      waiter_ = std::move(resume);
      return;
    }
    std::optional<T> value = std::move(value_);
    lock.unlock();
    resume(std::move(value));
  }

  std::mutex mutex_;
  bool delivered_ = false;
  std::optional<T> value_;
  std::function<void(std::optional<T>)> waiter_;
};

// The engine's end of a reply. Dropped without a reply, it tells the asker
// that the engine went away.
template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&& other) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ~ReplySender() {
    if (slot_) slot_->deliver(std::nullopt);
  }

  // Delivers the reply; one whose asker is gone is dropped.
  void send(T value) {
    if (!slot_) return;
    slot_->deliver(std::move(value));
    slot_.reset();
  }

 private:
  std::shared_ptr<ReplySlot<T>> slot_;
};

using PlayResult = std::expected<types::PlayClipResponse, error::AudioError>;

struct PlayCommand {
  Clip clip;
  ReplySender<PlayResult> reply;
};
struct StopCommand {
  std::optional<std::string> clip_id;
  ReplySender<types::StopClipResponse> reply;
};
struct StatusCommand {
  ReplySender<types::AudioStatusResponse> reply;
};

using AudioCommand = std::variant<PlayCommand, StopCommand, StatusCommand>;

// The unbounded queue between the handlers and the engine thread.
class CommandQueue {
 public:
  struct TimedOut {};
  struct Closed {};
  using Received = std::variant<AudioCommand, TimedOut, Closed>;

  // Queues a command; false (the command is dropped) when the receiver is gone.
  bool send(AudioCommand command);
  // The next command; waits without a limit when `limit` is none. Closed once
  // every sender is gone and the queue is empty.
  Received receive(std::optional<std::chrono::milliseconds> limit);
  // The last sender went away.
  void close_senders();
  // The receiver went away: queued commands are dropped, later sends fail.
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<AudioCommand> queue_;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
};

}  // namespace relay::plugins::audio::engine
