#include "events/sink_queue.hpp"

#include <deque>
#include <mutex>
#include <optional>

#include "events/wake_signal.hpp"

namespace relay::events {

namespace detail {

struct SinkQueueCore {
  explicit SinkQueueCore(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<RelayEvent> events;
  bool sender_alive = true;
  bool receiver_alive = true;
  // The reader's signal while it waits; the reader owns it and clears this
  // pointer under the mutex before it goes.
  WakeSignal* waiter = nullptr;

  // Called with the mutex held.
  void wake() {
    if (waiter) std::exchange(waiter, nullptr)->raise();
  }
};

// The signal lives with the reader, not the shared core, so it goes with the
// reader's task and never outlives the executor it waits on.
struct SinkQueueReader {
  std::shared_ptr<SinkQueueCore> core;
  WakeSignal signal;
};

}  // namespace detail

namespace {

// An event or closed if one is ready; nothing means the reader is now marked waiting.
std::optional<QueueItem> try_take(detail::SinkQueueReader& r, bool mark_waiting) {
  auto& core = *r.core;
  std::lock_guard lock(core.mutex);
  if (!core.events.empty()) {
    QueueItem item{std::move(core.events.front())};
    core.events.pop_front();
    return item;
  }
  if (!core.sender_alive) return QueueItem{QueueClosed{}};
  if (mark_waiting) core.waiter = &r.signal;
  return std::nullopt;
}

}  // namespace

std::pair<SinkQueueSender, SinkQueueReceiver> make_sink_queue(std::size_t capacity) {
  auto core = std::make_shared<detail::SinkQueueCore>(capacity);
  auto reader = std::make_unique<detail::SinkQueueReader>();
  reader->core = core;
  return {SinkQueueSender(std::move(core)), SinkQueueReceiver(std::move(reader))};
}

// ---- sender ---------------------------------------------------------------------

SinkQueueSender::SinkQueueSender(std::shared_ptr<detail::SinkQueueCore> core) : core_(std::move(core)) {}
SinkQueueSender::SinkQueueSender(SinkQueueSender&&) noexcept = default;

SinkQueueSender& SinkQueueSender::operator=(SinkQueueSender&& other) noexcept {
  if (this != &other) {
    SinkQueueSender gone(std::move(*this));
    core_ = std::move(other.core_);
  }
  return *this;
}

SinkQueueSender::~SinkQueueSender() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  core_->sender_alive = false;
  core_->wake();
}

PushResult SinkQueueSender::try_push(RelayEvent event) {
  std::lock_guard lock(core_->mutex);
  if (!core_->receiver_alive) return PushResult::closed;
  if (core_->events.size() >= core_->capacity) return PushResult::full;
  core_->events.push_back(std::move(event));
  core_->wake();
  return PushResult::accepted;
}

std::size_t SinkQueueSender::size() const {
  std::lock_guard lock(core_->mutex);
  return core_->events.size();
}

// ---- receiver -------------------------------------------------------------------

SinkQueueReceiver::SinkQueueReceiver(std::unique_ptr<detail::SinkQueueReader> reader) : reader_(std::move(reader)) {}
SinkQueueReceiver::SinkQueueReceiver(SinkQueueReceiver&&) noexcept = default;

SinkQueueReceiver& SinkQueueReceiver::operator=(SinkQueueReceiver&& other) noexcept {
  if (this != &other) {
    SinkQueueReceiver gone(std::move(*this));
    reader_ = std::move(other.reader_);
  }
  return *this;
}

SinkQueueReceiver::~SinkQueueReceiver() {
  if (!reader_) return;
  std::deque<RelayEvent> left;  // dropped after the lock
  auto& core = *reader_->core;
  std::lock_guard lock(core.mutex);
  core.receiver_alive = false;
  core.waiter = nullptr;
  left.swap(core.events);
}

boost::asio::awaitable<QueueItem> SinkQueueReceiver::recv_until(std::chrono::steady_clock::time_point deadline) {
  auto& r = *reader_;
  for (;;) {
    if (auto item = try_take(r, true)) co_return std::move(*item);
    if (std::chrono::steady_clock::now() >= deadline || !co_await r.signal.wait_until(deadline)) {
      // A push racing the deadline still counts.
      if (auto item = try_take(r, false)) co_return std::move(*item);
      co_return QueueTimedOut{};
    }
  }
}

boost::asio::awaitable<QueueItem> SinkQueueReceiver::recv() {
  auto& r = *reader_;
  for (;;) {
    if (auto item = try_take(r, true)) co_return std::move(*item);
    co_await r.signal.wait();
  }
}

}  // namespace relay::events
