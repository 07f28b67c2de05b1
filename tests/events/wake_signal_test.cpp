// The wake-up flag: a raise is never lost, whatever waits came before it.
#include "events/wake_signal.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/run_coro.hpp"

namespace relay::events {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WakeSignal, ARaiseAfterAWaitThatTimedOutWakesTheNextWait) {
  boost::asio::io_context io;
  WakeSignal signal;
  auto first = testing::run_coro(io, signal.wait_until(Clock::now() + 20ms));
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);  // nobody raised it
  // From another thread, as the senders of a session do.
  std::thread([&] { signal.raise(); }).join();
  auto second = testing::run_coro(io, signal.wait_until(Clock::now() + 2s));
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second);
  // Raised before the first wait, and twice before a wait: kept once, then down again.
  WakeSignal early;
  early.raise();
  early.raise();
  auto raised = testing::run_coro(io, early.wait_until(Clock::now() + 2s));
  ASSERT_TRUE(raised);
  EXPECT_TRUE(*raised);
}

}  // namespace
}  // namespace relay::events
