#pragma once
// A one-shot reply: the actor sends at most one value, the asking task waits
// for it. A sender destroyed without sending tells the waiter so (the actor
// ended with the command still queued); a value sent after the waiter has
// gone is dropped.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "events/wake_signal.hpp"

namespace relay::plugins::opencode_acp::acp {

namespace detail {
template <class T>
struct ReplySlot {
  std::mutex mutex;
  std::optional<T> value;
  bool done = false;  // sent, or the sender is gone
  events::WakeSignal wake;

  void finish(std::optional<T> v) {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      value = std::move(v);
      done = true;
    }
    wake.raise();
  }
};
}  // namespace detail

template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      drop();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~ReplySender() { drop(); }

  // Sends the one reply; the sender is spent afterwards.
  void send(T value) {
    if (!slot_) return;
    slot_->finish(std::move(value));
    slot_.reset();
  }

 private:
  void drop() {
    if (slot_) slot_->finish(std::nullopt);
    slot_.reset();
  }
  std::shared_ptr<detail::ReplySlot<T>> slot_;
};

enum class ReplyWait { Replied, Dropped, TimedOut };

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplySlot<T>> slot) : slot_(std::move(slot)) {}

  // Waits for the reply until `deadline`; `take` then gives the value when Replied.
  boost::asio::awaitable<ReplyWait> wait_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      {
        std::lock_guard lock(slot_->mutex);
        if (slot_->done) co_return slot_->value ? ReplyWait::Replied : ReplyWait::Dropped;
      }
      if (!co_await slot_->wake.wait_until(deadline)) {
        std::lock_guard lock(slot_->mutex);
        if (!slot_->done) co_return ReplyWait::TimedOut;
      }
    }
  }
  T take() {
    std::lock_guard lock(slot_->mutex);
    return std::move(*slot_->value);
  }

 private:
  std::shared_ptr<detail::ReplySlot<T>> slot_;
};

// A connected sender and receiver.
template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
  auto slot = std::make_shared<detail::ReplySlot<T>>();
  return {ReplySender<T>(slot), ReplyReceiver<T>(slot)};
}

}  // namespace relay::plugins::opencode_acp::acp
