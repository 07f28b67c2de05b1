#pragma once
// The bounded queue of relay events between the dispatcher and one sink's
// delivery task. The sending end never waits; dropping it closes the queue,
// and the reader then drains what is left before it is told closed.

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "events/relay_event.hpp"

namespace relay::events {

namespace detail {
struct SinkQueueCore;
struct SinkQueueReader;
}  // namespace detail

enum class PushResult {
  accepted,
  full,    // the queue holds its capacity already; the event was dropped
  closed,  // the receiving end is gone; the event was dropped
};

// The only sending end of a queue. Move-only; its destruction closes the queue.
class SinkQueueSender {
 public:
  SinkQueueSender(SinkQueueSender&&) noexcept;
  SinkQueueSender& operator=(SinkQueueSender&&) noexcept;
  ~SinkQueueSender();

  // Puts the event in the queue without waiting. Any thread.
  PushResult try_push(RelayEvent event);
  // The number of events waiting in the queue.
  std::size_t size() const;

 private:
  friend std::pair<SinkQueueSender, class SinkQueueReceiver> make_sink_queue(std::size_t);
  explicit SinkQueueSender(std::shared_ptr<detail::SinkQueueCore> core);
  std::shared_ptr<detail::SinkQueueCore> core_;
};

// The sending end is gone and the queue is empty.
struct QueueClosed {
  bool operator==(const QueueClosed&) const = default;
};
// The deadline passed with nothing to read.
struct QueueTimedOut {
  bool operator==(const QueueTimedOut&) const = default;
};
using QueueItem = std::variant<RelayEvent, QueueClosed, QueueTimedOut>;

// The only receiving end of a queue, used by one task. Move-only (a moved-from
// receiver may only be assigned or destroyed); must not outlive the execution
// context it first waited on.
class SinkQueueReceiver {
 public:
  SinkQueueReceiver(SinkQueueReceiver&&) noexcept;
  SinkQueueReceiver& operator=(SinkQueueReceiver&&) noexcept;
  ~SinkQueueReceiver();

  // The oldest event; closed once the sender is gone and the queue is empty;
  // timed out when `deadline` passes first. A push or close on any thread
  // wakes it. Cancellation throws boost::system::system_error.
  boost::asio::awaitable<QueueItem> recv_until(std::chrono::steady_clock::time_point deadline);
  // The same without a deadline (never times out).
  boost::asio::awaitable<QueueItem> recv();

 private:
  friend std::pair<SinkQueueSender, SinkQueueReceiver> make_sink_queue(std::size_t);
  explicit SinkQueueReceiver(std::unique_ptr<detail::SinkQueueReader> reader);
  std::unique_ptr<detail::SinkQueueReader> reader_;
};

// A new queue holding at most `capacity` events.
std::pair<SinkQueueSender, SinkQueueReceiver> make_sink_queue(std::size_t capacity);

}  // namespace relay::events
