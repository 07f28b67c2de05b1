#include "events/sink_queue.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "events/wake_signal.hpp"
#include "util/prefetch.hpp"

namespace relay::events {

namespace detail {

struct SinkQueueCore {
  SinkQueueCore(std::size_t cap, SinkBudget::Share held) : limit(cap), capacity(cap), share(std::move(held)) {}

  // Mirrors, read by a push without the mutex, first in the object: a flooded
  // sink's queue is full, and the fan-out passes it by with a look at these.
  std::atomic<std::size_t> queued{0};
  std::atomic<bool> open{true};
  // How many events the queue takes now: its capacity, or what was left of it
  // when it last gave way, until the reader has caught up with it (as a full
  // queue takes one event more for each one read).
  std::atomic<std::size_t> limit;

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<SharedSinkEvent> events;
  std::size_t taken = 0;                    // handed to the reader and not yet done with
  std::optional<std::uint64_t> taken_from;  // the fan-out number of the oldest of those
  SinkBudget::Share share;                  // a reference's worth for every event on hand
  bool sender_alive = true;
  bool receiver_alive = true;
  // The reader's signal while it waits; the reader owns it and clears this
  // pointer under the mutex before it goes.
  WakeSignal* waiter = nullptr;
  std::size_t wake_at = 1;  // how many queued events a push wakes the waiting reader at
  std::function<void()> on_room;  // called once when the queue has room again

  // Called with the mutex held.
  void wake() {
    if (waiter) std::exchange(waiter, nullptr)->raise();
  }
  // Called with the mutex held: hands the oldest event to the reader.
  SharedSinkEvent take_front() {
    SharedSinkEvent event = std::move(events.front());
    events.pop_front();
    if (taken++ == 0) taken_from = event->seq;
    room_again();
    return event;
  }
  // Called with the mutex held: a reader with nothing on hand has caught up,
  // and the queue takes as many events as ever again.
  void caught_up() {
    if (!events.empty() || taken > 0) return;
    limit.store(capacity, std::memory_order_relaxed);
    room_again();
  }
  // Called with the mutex held, after the queue may have gained room.
  void room_again() {
    if (on_room && events.size() < limit.load(std::memory_order_relaxed)) std::exchange(on_room, {})();
  }
  // Called with the mutex held, after `events` changed.
  void counted() { queued.store(events.size(), std::memory_order_relaxed); }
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
    QueueItem item{core.take_front()};
    core.counted();
    return item;
  }
  if (!core.sender_alive) return QueueItem{QueueClosed{}};
  core.caught_up();
  if (mark_waiting) {
    core.waiter = &r.signal;
    core.wake_at = 1;
  }
  return std::nullopt;
}

// Moves up to `n` events into `out` when `n` are queued, the sender is gone or
// `now` is set; false (the reader marked waiting for `n`) otherwise.
bool try_take_many(detail::SinkQueueReader& r, std::vector<SharedSinkEvent>& out, std::size_t n, bool now) {
  auto& core = *r.core;
  std::lock_guard lock(core.mutex);
  if (core.events.size() < n && core.sender_alive && !now) {
    core.waiter = &r.signal;
    core.wake_at = n;
    return false;
  }
  for (n = std::min(n, core.events.size()); n > 0; --n) out.push_back(core.take_front());
  core.counted();
  return true;
}

}  // namespace

std::pair<SinkQueueSender, SinkQueueReceiver> make_sink_queue(std::size_t capacity,
                                                              std::shared_ptr<SinkBudget> budget) {
  auto core = std::make_shared<detail::SinkQueueCore>(capacity, budget ? budget->share() : SinkBudget::Share());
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
  if (core_) close();
}

void SinkQueueSender::close() {
  std::lock_guard lock(core_->mutex);
  core_->sender_alive = false;
  core_->open.store(false, std::memory_order_relaxed);
  core_->wake();
}

PushResult SinkQueueSender::try_push(const SharedSinkEvent& event) {
  auto pushed = try_push_some(std::span(&event, 1));
  return pushed.accepted == 1 ? PushResult::accepted : pushed.refused;
}

SinkQueueSender::Pushed SinkQueueSender::try_push_some(std::span<const SharedSinkEvent> events) {
  auto& core = *core_;
  if (events.empty()) return {};
  if (!core.open.load(std::memory_order_relaxed)) return {0, PushResult::closed};
  if (core.queued.load(std::memory_order_relaxed) >= core.limit.load(std::memory_order_relaxed))
    return {0, PushResult::full};
  std::lock_guard lock(core.mutex);
  if (!core.receiver_alive || !core.sender_alive) return {0, PushResult::closed};
  const std::size_t limit = core.limit.load(std::memory_order_relaxed);
  const std::size_t room = limit > core.events.size() ? limit - core.events.size() : 0;
  std::size_t n = std::min(room, events.size());
  // The references' share at once, or as many of them as the budget has room for.
  if (!core.share.grow(n * SinkBudget::kReferenceBytes)) {
    std::size_t fit = 0;
    while (fit < n && core.share.grow(SinkBudget::kReferenceBytes)) ++fit;
    n = fit;
  }
  for (std::size_t i = 0; i < n; ++i) core.events.push_back(events[i]);
  if (n > 0) {
    core.counted();
    if (core.events.size() >= core.wake_at) core.wake();
  }
  if (n == events.size()) return {n, PushResult::accepted};
  return {n, n < room ? PushResult::no_room : PushResult::full};
}

bool SinkQueueSender::call_when_room(std::function<void()> room) {
  std::lock_guard lock(core_->mutex);
  if (core_->events.size() < core_->limit.load(std::memory_order_relaxed)) return false;
  core_->on_room = std::move(room);
  return true;
}

void SinkQueueSender::prefetch() const {
  util::prefetch(core_.get());
  util::prefetch(reinterpret_cast<const char*>(core_.get()) + 64);
}

bool SinkQueueSender::closed() const { return !core_->open.load(std::memory_order_relaxed); }

std::size_t SinkQueueSender::size() const { return core_->queued.load(std::memory_order_relaxed); }

std::optional<std::uint64_t> SinkQueueSender::oldest_on_hand() const {
  std::lock_guard lock(core_->mutex);
  if (core_->taken_from) return core_->taken_from;
  if (!core_->events.empty()) return core_->events.front()->seq;
  return std::nullopt;
}

std::size_t SinkQueueSender::drop_newest(std::size_t n) {
  std::vector<SharedSinkEvent> dropped;  // let go of after the lock: the last holder gives back the event's bytes
  {
    auto& core = *core_;
    std::lock_guard lock(core.mutex);
    n = std::min(n, core.events.size());
    dropped.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      dropped.push_back(std::move(core.events.back()));
      core.events.pop_back();
    }
    core.counted();
    core.limit.store(core.events.size(), std::memory_order_relaxed);
    core.share.shrink(n * SinkBudget::kReferenceBytes);
  }
  return dropped.size();
}

bool SinkQueueSender::hold_at_what_is_left() {
  auto& core = *core_;
  std::lock_guard lock(core.mutex);
  if (core.events.empty() && core.taken == 0) return false;
  core.limit.store(core.events.size(), std::memory_order_relaxed);
  return true;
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
  std::deque<SharedSinkEvent> left;  // dropped after the lock
  auto& core = *reader_->core;
  std::lock_guard lock(core.mutex);
  core.receiver_alive = false;
  core.open.store(false, std::memory_order_relaxed);
  core.waiter = nullptr;
  left.swap(core.events);
  core.counted();
  core.taken = 0;
  core.taken_from.reset();
  core.share.release();
}

void SinkQueueReceiver::done() {
  auto& core = *reader_->core;
  std::lock_guard lock(core.mutex);
  core.share.shrink(core.taken * SinkBudget::kReferenceBytes);
  core.taken = 0;
  core.taken_from.reset();
  core.caught_up();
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

boost::asio::awaitable<void> SinkQueueReceiver::take_until(std::vector<SharedSinkEvent>& out, std::size_t n,
                                                           std::chrono::steady_clock::time_point deadline) {
  auto& r = *reader_;
  for (;;) {
    if (try_take_many(r, out, n, false)) co_return;
    if (std::chrono::steady_clock::now() >= deadline || !co_await r.signal.wait_until(deadline)) {
      try_take_many(r, out, n, true);
      co_return;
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
