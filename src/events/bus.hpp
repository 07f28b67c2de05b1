#pragma once
// The relay event bus: a broadcast channel that keeps the 1024 most recent
// events. Publishing never waits; a subscriber that falls more than 1024
// events behind loses the oldest and is told how many; an event published
// while nobody subscribes is gone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "events/relay_event.hpp"

namespace relay::events {

namespace detail {
struct BusCore;
struct BusSubscriber;
struct BusSenders;
}  // namespace detail

// The subscriber fell behind: `count` events were overwritten before it read them.
struct Lagged {
  std::uint64_t count = 0;
  bool operator==(const Lagged&) const = default;
};
// Every sending end is gone and everything published has been read.
struct Closed {
  bool operator==(const Closed&) const = default;
};
using Received = std::variant<RelayEvent, Lagged, Closed>;

// A receiving end. Used by one task at a time; may be moved (a moved-from
// receiver may only be assigned or destroyed), and destroyed or its receive
// cancelled at any time.
class RelayEventReceiver {
 public:
  RelayEventReceiver(RelayEventReceiver&&) noexcept;
  RelayEventReceiver& operator=(RelayEventReceiver&&) noexcept;
  ~RelayEventReceiver();

  // The next event (a copy of its own), lagged (then the next receive goes on from
  // the oldest event held) or closed. Waits while there is nothing to read; a
  // publish on any thread wakes it. Cancellation throws boost::system::system_error.
  // The receiver must not outlive the execution context it first waited on.
  boost::asio::awaitable<Received> recv();

  // What recv() would give without waiting, or none when nothing is ready yet;
  // after a none, the next publish (or the close) calls the notify function once.
  std::optional<Received> try_recv();
  // Called from the publishing thread, under the bus's lock: it must only flag
  // a wake-up (e.g. raise a WakeSignal), never block or touch the bus.
  void set_notify(std::function<void()> notify);

 private:
  friend class RelayEventBus;
  explicit RelayEventReceiver(std::unique_ptr<detail::BusSubscriber> state);
  std::unique_ptr<detail::BusSubscriber> state_;
};

// The sending end. Copies share the channel; it closes when the last copy is gone.
class RelayEventBus {
 public:
  static constexpr std::size_t kCapacity = 1024;

  // A new channel with no subscriber.
  RelayEventBus();

  // Hands the event to every current subscriber; with none, the event is dropped.
  // Never waits on a subscriber, never fails. Any thread.
  void publish(RelayEvent event) const;

  // A receiver that sees every event published after this call, in order.
  RelayEventReceiver subscribe() const;

  // The number of live receivers.
  std::size_t subscriber_count() const;

 private:
  std::shared_ptr<detail::BusSenders> senders_;
};

}  // namespace relay::events
