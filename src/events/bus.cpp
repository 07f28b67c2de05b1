#include "events/bus.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "events/wake_signal.hpp"

namespace relay::events {

namespace detail {

struct BusCore {
  std::mutex mutex;
  // Circular buffer; the event with sequence number n lives in slot n % capacity.
  std::vector<std::shared_ptr<const RelayEvent>> slots;
  std::uint64_t tail = 0;  // sequence number of the next event published
  bool closed = false;
  std::vector<BusSubscriber*> subscribers;

  std::uint64_t oldest_held() const {
    return tail > RelayEventBus::kCapacity ? tail - RelayEventBus::kCapacity : 0;
  }
};

struct BusSubscriber {
  std::shared_ptr<BusCore> core;
  std::uint64_t next = 0;  // sequence number of the next event to read
  bool waiting = false;    // asked to be woken by the next publish or close
  WakeSignal signal;
  std::function<void()> notify;  // set by a receiver that polls instead of waiting

  void wake() {
    signal.raise();
    if (notify) notify();
  }
};

// Lives as long as any sending end; its end closes the channel.
struct BusSenders {
  std::shared_ptr<BusCore> core = std::make_shared<BusCore>();

  ~BusSenders() {
    std::lock_guard lock(core->mutex);
    core->closed = true;
    for (auto* s : core->subscribers) s->wake();
  }
};

}  // namespace detail

namespace {

using Ready = std::variant<std::shared_ptr<const RelayEvent>, Lagged, Closed>;

// What the subscriber can have without waiting; nothing means it is now marked waiting.
std::optional<Ready> try_take(detail::BusSubscriber& s) {
  auto& core = *s.core;
  std::lock_guard lock(core.mutex);
  const auto oldest = core.oldest_held();
  if (s.next < oldest) {
    const auto missed = oldest - s.next;
    s.next = oldest;
    return Lagged{missed};
  }
  if (s.next < core.tail) return core.slots[s.next++ % RelayEventBus::kCapacity];
  if (core.closed) return Closed{};
  s.waiting = true;
  return std::nullopt;
}

}  // namespace

RelayEventBus::RelayEventBus() : senders_(std::make_shared<detail::BusSenders>()) {}

void RelayEventBus::publish(RelayEvent event) const {
  auto stored = std::make_shared<const RelayEvent>(std::move(event));
  auto& core = *senders_->core;
  std::shared_ptr<const RelayEvent> overwritten;  // released after the lock
  std::lock_guard lock(core.mutex);
  if (core.subscribers.empty()) return;
  if (core.slots.empty()) core.slots.resize(kCapacity);
  overwritten = std::exchange(core.slots[core.tail % kCapacity], std::move(stored));
  ++core.tail;
  for (auto* s : core.subscribers) {
    if (s->waiting) {
      s->waiting = false;
      s->wake();
    }
  }
}

RelayEventReceiver RelayEventBus::subscribe() const {
  auto state = std::make_unique<detail::BusSubscriber>();
  state->core = senders_->core;
  std::lock_guard lock(state->core->mutex);
  state->next = state->core->tail;
  state->core->subscribers.push_back(state.get());
  return RelayEventReceiver(std::move(state));
}

std::size_t RelayEventBus::subscriber_count() const {
  std::lock_guard lock(senders_->core->mutex);
  return senders_->core->subscribers.size();
}

RelayEventReceiver::RelayEventReceiver(std::unique_ptr<detail::BusSubscriber> state) : state_(std::move(state)) {}
RelayEventReceiver::RelayEventReceiver(RelayEventReceiver&&) noexcept = default;

RelayEventReceiver& RelayEventReceiver::operator=(RelayEventReceiver&& other) noexcept {
  if (this != &other) {
    RelayEventReceiver gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

RelayEventReceiver::~RelayEventReceiver() {
  if (!state_) return;
  std::vector<std::shared_ptr<const RelayEvent>> released;  // dropped after the lock
  {
    auto& core = *state_->core;
    std::lock_guard lock(core.mutex);
    std::erase(core.subscribers, state_.get());
    // Nobody can read the buffer any more: let go of its events now.
    if (core.subscribers.empty()) released.swap(core.slots);
  }
}

namespace {

Received to_received(Ready ready) {
  if (auto* event = std::get_if<std::shared_ptr<const RelayEvent>>(&ready)) return RelayEvent(**event);
  if (auto* lagged = std::get_if<Lagged>(&ready)) return *lagged;
  return Closed{};
}

}  // namespace

std::optional<Received> RelayEventReceiver::try_recv() {
  auto ready = try_take(*state_);
  if (!ready) return std::nullopt;
  return to_received(std::move(*ready));
}

void RelayEventReceiver::set_notify(std::function<void()> notify) {
  std::lock_guard lock(state_->core->mutex);
  state_->notify = std::move(notify);
}

boost::asio::awaitable<Received> RelayEventReceiver::recv() {
  auto& s = *state_;
  for (;;) {
    if (auto ready = try_take(s)) co_return to_received(std::move(*ready));
    co_await s.signal.wait();
  }
}

}  // namespace relay::events
