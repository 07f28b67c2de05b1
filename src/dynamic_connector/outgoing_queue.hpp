#pragma once
// The outgoing queue of one broker link session: unbounded, many senders
// (the session and every request task), one receiver (the session loop).

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "dynamic_connector/messages.hpp"

namespace relay::dynamic_connector {

class OutgoingQueue {
 public:
  // Queues a message without waiting; false (and the message is dropped) once closed.
  bool push(ClientMessage message);
  // The oldest queued message, if any.
  std::optional<ClientMessage> try_pop();
  // Moves up to `max` of the oldest queued messages, in order, to the end of
  // `into`; how many were moved.
  std::size_t take(std::vector<ClientMessage>& into, std::size_t max);
  // Closes the queue for good and discards what is queued.
  void close();
  bool closed() const;
  // Called after every successful push, from the pushing thread (the receiver's wake-up).
  void set_notify(std::function<void()> notify);

 private:
  mutable std::mutex mutex_;
  std::deque<ClientMessage> messages_;
  std::function<void()> notify_;
  bool closed_ = false;
};

// A sending end: request tasks hold one each.
using OutgoingSender = std::shared_ptr<OutgoingQueue>;

}  // namespace relay::dynamic_connector
