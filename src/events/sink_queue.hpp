#pragma once
// The bounded queue of events between the dispatcher and one sink's delivery
// task. It holds shared events (a push stores a reference; a full queue costs
// a check, not a copy). The sending end never waits; closing it, or dropping
// it, closes the queue, and the reader then drains what is left before it is
// told closed.
//
// Every event the sink has on hand, queued or taken by the reader and not yet
// done with, holds one reference's share of the sinks' budget, taken by the
// push and given back when the reader says it is done with what it took, when
// the event is dropped, or when the reader goes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "events/sink_budget.hpp"
#include "events/sink_event.hpp"

namespace relay::events {

namespace detail {
struct SinkQueueCore;
struct SinkQueueReader;
}  // namespace detail

enum class PushResult {
  accepted,
  full,     // the queue holds its capacity already; the event was not queued
  no_room,  // the budget has no room for the reference; the event was not queued
  closed,   // either end is gone; the event was not queued
};

// The only sending end of a queue. Move-only; its destruction closes the queue.
class SinkQueueSender {
 public:
  SinkQueueSender(SinkQueueSender&&) noexcept;
  SinkQueueSender& operator=(SinkQueueSender&&) noexcept;
  ~SinkQueueSender();

  // Puts a reference to the event in the queue without waiting. Any thread;
  // a full or closed queue is found without taking its lock.
  PushResult try_push(const SharedSinkEvent& event);
  // The same for events in order, under one lock, until one is refused: how
  // many were queued and, when not all, why the next one was refused.
  struct Pushed {
    std::size_t accepted = 0;
    PushResult refused = PushResult::accepted;  // `accepted` when all were queued
  };
  Pushed try_push_some(std::span<const SharedSinkEvent> events);
  // The number of events waiting in the queue.
  std::size_t size() const;
  // The fan-out number of the oldest event the sink has on hand (waiting, or
  // taken by the reader and not yet done with); none when it has nothing.
  std::optional<std::uint64_t> oldest_on_hand() const;
  // Drops up to `n` of the newest waiting events, the ones a full queue would
  // have refused, and holds the queue to what is left, as if that were its
  // capacity, until the reader has caught up with it and is done with what it
  // took; answers how many it dropped.
  std::size_t drop_newest(std::size_t n);
  // Holds the queue to what it has now, as drop_newest does, when the sink
  // has anything on hand (a sink with nothing on hand would never catch up);
  // true when it did.
  bool hold_at_what_is_left();
  // When the queue has no room now (it holds as many events as it takes),
  // arranges for `room` to be called once it has room again and answers true;
  // false, and nothing arranged, when it has room. `room` is called on the
  // reader's thread with the queue's lock held: it must only note the fact.
  bool call_when_room(std::function<void()> room);
  // Closes the queue now; later pushes are refused as closed.
  void close();
  // True once either end is gone.
  bool closed() const;
  // Asks for what a push looks at to be read into the cache (a fan-out over
  // many queues does it a few queues ahead).
  void prefetch() const;

 private:
  friend std::pair<SinkQueueSender, class SinkQueueReceiver> make_sink_queue(std::size_t,
                                                                              std::shared_ptr<SinkBudget>);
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
using QueueItem = std::variant<SharedSinkEvent, QueueClosed, QueueTimedOut>;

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
  // Appends up to `n` events to `out`, in order, once `n` are queued, the
  // sender is gone or `deadline` has passed, whichever comes first: a reader
  // gathering a batch is woken once, not for every event.
  boost::asio::awaitable<void> take_until(std::vector<SharedSinkEvent>& out, std::size_t n,
                                          std::chrono::steady_clock::time_point deadline);

  // Everything taken so far is done with (delivered or dropped): its
  // references' share goes back to the budget.
  void done();

 private:
  friend std::pair<SinkQueueSender, SinkQueueReceiver> make_sink_queue(std::size_t, std::shared_ptr<SinkBudget>);
  explicit SinkQueueReceiver(std::unique_ptr<detail::SinkQueueReader> reader);
  std::unique_ptr<detail::SinkQueueReader> reader_;
};

// A new queue holding at most `capacity` events, whose references count
// against `budget` (against nothing when it is null).
std::pair<SinkQueueSender, SinkQueueReceiver> make_sink_queue(std::size_t capacity,
                                                              std::shared_ptr<SinkBudget> budget = nullptr);

}  // namespace relay::events
