// The wake-up flag: a raise is never lost, whatever waits came before it.
#include "events/wake_signal.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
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

// Timed waits, each raced by one raise from another thread that comes about
// when its deadline does, as a fan-out raises a delivery's queue on another
// worker: every wait ends, and a raise that its wait missed is seen by the next.
TEST(WakeSignal, ARaiseRacingATimedWaitFromAnotherThreadIsNeverLost) {
  constexpr int kRounds = 3000;
  boost::asio::io_context io;
  WakeSignal signal;
  std::atomic<int> asked{0}, raised{0};
  std::thread raiser([&] {
    for (int i = 1; i <= kRounds; ++i) {
      while (asked.load() < i) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(i % 9 * 15));
      signal.raise();
      raised.store(i);
    }
  });
  // The first round whose raise was lost, or 0.
  auto rounds = [&]() -> boost::asio::awaitable<int> {
    for (int i = 1; i <= kRounds; ++i) {
      asked.store(i);
      const bool woken = co_await signal.wait_until(Clock::now() + std::chrono::microseconds(i % 7 * 20));
      while (raised.load() < i) std::this_thread::yield();
      if (!woken && !co_await signal.wait_until(Clock::now() + 1s)) co_return i;
    }
    co_return 0;
  };
  auto lost = testing::run_coro(io, rounds(), 120s);
  asked.store(kRounds);  // a raiser still waiting for its round goes on to its end
  raiser.join();
  ASSERT_TRUE(lost) << "a wait never ended";
  EXPECT_EQ(*lost, 0) << "the raise of this round was lost";
}
}  // namespace
}  // namespace relay::events
