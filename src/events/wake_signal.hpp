#pragma once
// A wake-up flag that one task waits on and any thread raises.
//
// A raise is kept until the next wait consumes it, so a raise that lands
// between a waiter's last look at its queue and its wait is never lost;
// waiters therefore re-check their condition after every wake-up. The
// waiting side is an Asio channel created on the executor of the first wait,
// so the signal must not outlive that executor's execution context (like any
// I/O object), and a pending wait is abandoned cleanly when that context shuts down.
//
// A wait with a deadline is ended by a word its own timer puts in the channel,
// never by cancelling the wait: cancelling a channel's receive on one thread
// while another thread sends to it can leave the receive waiting for ever.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace relay::events {

class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Raises the flag; never blocks, never runs the waiter inline. Any thread.
  void raise();

  // Waits until the flag is raised and lowers it. Cancellation throws
  // boost::system::system_error, as Asio's own operations do.
  boost::asio::awaitable<void> wait();

  // As wait(), but gives up at `deadline`: true when raised, false when the deadline passed.
  boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);

  struct Core;

 private:
  std::shared_ptr<Core> core_;  // shared with the timers of timed waits
};

}  // namespace relay::events
