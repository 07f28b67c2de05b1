#include "events/bus.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "events/numbered_event.hpp"
#include "support/run_coro.hpp"

namespace relay::events {
namespace {

namespace asio = boost::asio;
using testing::run_coro;

// Reads `n` items from `rx`.
asio::awaitable<std::vector<Received>> take(RelayEventReceiver& rx, std::size_t n) {
  std::vector<Received> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(co_await rx.recv());
  co_return out;
}

TEST(RelayEventBus, DropsEventsPublishedBeforeASubscription) {
  asio::io_context io;
  RelayEventBus bus;
  bus.publish(numbered_event(1));  // nobody listens: gone
  auto rx = bus.subscribe();
  bus.publish(numbered_event(2));
  auto got = run_coro(io, rx.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(seq_of(*got), 2u);
}

TEST(RelayEventBus, ReportsLagThenGoesOnFromTheOldestHeld) {
  asio::io_context io;
  RelayEventBus bus;
  auto rx = bus.subscribe();
  for (std::uint64_t i = 1; i <= RelayEventBus::kCapacity + 1; ++i) bus.publish(numbered_event(i));

  auto got = run_coro(io, take(rx, 3));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0], Received{Lagged{1}});
  EXPECT_EQ(seq_of((*got)[1]), 2u);
  EXPECT_EQ(seq_of((*got)[2]), 3u);

  // The rest arrives in order, then nothing: the receive waits.
  auto rest = run_coro(io, take(rx, RelayEventBus::kCapacity - 2));
  ASSERT_TRUE(rest);
  EXPECT_EQ(seq_of(rest->back()), RelayEventBus::kCapacity + 1);
  EXPECT_FALSE(run_coro(io, rx.recv(), std::chrono::milliseconds(20)));
}

TEST(RelayEventBus, CountsEveryOverwrittenEvent) {
  asio::io_context io;
  RelayEventBus bus;
  auto rx = bus.subscribe();
  for (std::uint64_t i = 0; i < 3 * RelayEventBus::kCapacity + 5; ++i) bus.publish(numbered_event(i));
  auto got = run_coro(io, take(rx, 2));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0], Received{Lagged{2 * RelayEventBus::kCapacity + 5}});
  EXPECT_EQ(seq_of((*got)[1]), 2 * RelayEventBus::kCapacity + 5);
}

TEST(RelayEventBus, EverySubscriberGetsEveryEventInOrder) {
  asio::io_context io;
  RelayEventBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  for (std::uint64_t i = 0; i < 10; ++i) bus.publish(numbered_event(i));
  for (auto* rx : {&a, &b}) {
    auto got = run_coro(io, take(*rx, 10));
    ASSERT_TRUE(got);
    for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ(seq_of((*got)[i]), i);
  }
}

TEST(RelayEventBus, ClosesOnlyWhenTheLastCopyOfTheSenderGoes) {
  asio::io_context io;
  std::optional<RelayEventBus> bus(std::in_place);
  auto rx = bus->subscribe();
  std::optional<RelayEventBus> copy = *bus;
  bus->publish(numbered_event(1));
  bus.reset();
  copy->publish(numbered_event(2));  // a copy publishes into the same channel
  auto got = run_coro(io, take(rx, 2));
  ASSERT_TRUE(got);
  EXPECT_EQ(seq_of((*got)[1]), 2u);

  std::optional<Received> last;
  asio::co_spawn(io, rx.recv(), [&](std::exception_ptr, Received r) { last = std::move(r); });
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(last);  // the copy keeps the channel open
  copy.reset();
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(last, Received{Closed{}});
}

TEST(RelayEventBus, ClosedOnlyOnceEventsAreDrained) {
  asio::io_context io;
  std::optional<RelayEventBus> bus(std::in_place);
  auto rx = bus->subscribe();
  bus->publish(numbered_event(1));
  bus.reset();
  auto got = run_coro(io, take(rx, 2));
  ASSERT_TRUE(got);
  EXPECT_EQ(seq_of((*got)[0]), 1u);
  EXPECT_EQ((*got)[1], Received{Closed{}});
}

TEST(RelayEventBus, APublishOnAnotherThreadWakesAWaitingReceiver) {
  asio::io_context io;
  RelayEventBus bus;
  auto rx = bus.subscribe();
  std::promise<std::uint64_t> seen;
  asio::co_spawn(io, rx.recv(), [&](std::exception_ptr, Received r) { seen.set_value(seq_of(r)); });
  std::thread runner([&] { io.run(); });
  // Give the receive time to start waiting; the result does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread publisher([&] { bus.publish(numbered_event(9)); });
  publisher.join();
  auto result = seen.get_future();
  const bool woken = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!woken) io.stop();
  runner.join();
  ASSERT_TRUE(woken);
  EXPECT_EQ(result.get(), 9u);
}

TEST(RelayEventBus, ManyPublishersAndReceiversAcrossThreads) {
  constexpr int kPublishers = 3, kEach = 300, kReceivers = 4;  // fewer than the capacity: no lag
  asio::thread_pool pool(4);
  RelayEventBus bus;
  std::vector<std::promise<std::vector<Received>>> results(kReceivers);
  std::vector<RelayEventReceiver> receivers;
  for (int r = 0; r < kReceivers; ++r) receivers.push_back(bus.subscribe());
  for (int r = 0; r < kReceivers; ++r) {
    asio::co_spawn(asio::make_strand(pool), take(receivers[r], kPublishers * kEach),
                   [&, r](std::exception_ptr, std::vector<Received> got) { results[r].set_value(std::move(got)); });
  }
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) bus.publish(numbered_event(i, "p" + std::to_string(p)));
    });
  }
  for (auto& t : publishers) t.join();
  for (auto& promise : results) {
    auto future = promise.get_future();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      pool.stop();
      pool.join();
      FAIL() << "a receiver was not woken";
    }
    auto got = future.get();
    // Each publisher's events arrive in the order it published them.
    std::vector<std::uint64_t> next(kPublishers, 0);
    for (const auto& item : got) {
      const auto& acp = std::get<RelayEvent::Acp>(std::get<RelayEvent>(item).kind);
      const int p = acp.session_id[1] - '0';
      EXPECT_EQ(seq_of(item), next[p]++);
    }
    EXPECT_EQ(next, std::vector<std::uint64_t>(kPublishers, kEach));
  }
  pool.join();
}

TEST(RelayEventBus, ACancelledReceiveLeavesTheReceiverUsable) {
  asio::io_context io;
  RelayEventBus bus;
  auto rx = bus.subscribe();
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, rx.recv(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Received) {
                   error = e;
                   done = true;
                 }));
  io.run_for(std::chrono::milliseconds(20));  // now waiting
  ASSERT_FALSE(done);
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(done);
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), boost::system::system_error);

  bus.publish(numbered_event(5));
  auto got = run_coro(io, rx.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(seq_of(*got), 5u);
}

TEST(RelayEventBus, AWaitingReceiverDestroyedWithItsContextUnsubscribes) {
  RelayEventBus bus;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [rx = bus.subscribe()]() mutable -> asio::awaitable<void> {
          for (;;) co_await rx.recv();
        },
        asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(bus.subscriber_count(), 1u);
  }  // the context's end destroys the suspended coroutine and its receiver
  EXPECT_EQ(bus.subscriber_count(), 0u);
  bus.publish(numbered_event(1));  // nobody listens: dropped
}

TEST(RelayEventBus, ADroppedReceiverUnsubscribes) {
  RelayEventBus bus;
  auto a = bus.subscribe();
  {
    auto b = bus.subscribe();
    EXPECT_EQ(bus.subscriber_count(), 2u);
    auto moved = std::move(b);
    EXPECT_EQ(bus.subscriber_count(), 2u);
  }
  EXPECT_EQ(bus.subscriber_count(), 1u);
}

}  // namespace
}  // namespace relay::events
