#include "events/sink_queue.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "events/numbered_event.hpp"
#include "support/run_coro.hpp"

namespace relay::events {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_coro;

auto soon(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

TEST(SinkQueue, RefusesPastItsCapacityAndKeepsTheOldest) {
  asio::io_context io;
  auto [tx, rx] = make_sink_queue(3);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(tx.try_push(shared_event(i)), PushResult::accepted);
  EXPECT_EQ(tx.try_push(shared_event(3)), PushResult::full);
  EXPECT_EQ(tx.size(), 3u);
  auto first = run_coro(io, rx.recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(seq_of(*first), 0u);
  EXPECT_EQ(tx.try_push(shared_event(4)), PushResult::accepted);  // room again
}

TEST(SinkQueue, OneHeldAtWhatItHasTakesNoMoreThanThatUntilItsReaderHasCaughtUp) {
  asio::io_context io;
  auto [tx, rx] = make_sink_queue(8);
  auto read = [&rx, &io](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(run_coro(io, rx.recv()));
  };
  EXPECT_FALSE(tx.hold_at_what_is_left());  // nothing on hand: it would never catch up
  EXPECT_EQ(tx.try_push(shared_event(0)), PushResult::accepted);
  EXPECT_EQ(tx.try_push(shared_event(1)), PushResult::accepted);
  EXPECT_TRUE(tx.hold_at_what_is_left());
  EXPECT_EQ(tx.try_push(shared_event(2)), PushResult::full);
  read(1);  // as a full queue: room for the one read
  EXPECT_EQ(tx.try_push(shared_event(3)), PushResult::accepted);
  EXPECT_EQ(tx.try_push(shared_event(4)), PushResult::full);
  read(2);  // nothing queued, but what was read is still on hand
  EXPECT_EQ(tx.try_push(shared_event(5)), PushResult::accepted);
  EXPECT_EQ(tx.try_push(shared_event(6)), PushResult::accepted);
  EXPECT_EQ(tx.try_push(shared_event(7)), PushResult::full);
  read(2);
  rx.done();  // caught up: its capacity again
  for (std::uint64_t i = 8; i < 16; ++i) EXPECT_EQ(tx.try_push(shared_event(i)), PushResult::accepted);
  EXPECT_EQ(tx.try_push(shared_event(16)), PushResult::full);
}

TEST(SinkQueue, DrainsThenReportsClosedWhenTheSenderGoes) {
  asio::io_context io;
  auto [tx, rx] = make_sink_queue(8);
  tx.try_push(shared_event(1));
  { auto gone = std::move(tx); }
  auto a = run_coro(io, rx.recv_until(soon(1s)));
  auto b = run_coro(io, rx.recv_until(soon(1s)));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(seq_of(*a), 1u);
  EXPECT_EQ(*b, QueueItem{QueueClosed{}});
}

TEST(SinkQueue, ASenderWhoseReceiverIsGoneIsToldClosed) {
  std::optional<SinkQueueSender> tx;
  {
    auto [sender, receiver] = make_sink_queue(8);
    tx.emplace(std::move(sender));
  }
  EXPECT_EQ(tx->try_push(shared_event(1)), PushResult::closed);
}

TEST(SinkQueue, TimesOutAtTheDeadline) {
  asio::io_context io;
  auto [tx, rx] = make_sink_queue(8);
  const auto start = std::chrono::steady_clock::now();
  auto got = run_coro(io, rx.recv_until(start + 30ms));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, QueueItem{QueueTimedOut{}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // A deadline already past still hands over what is there.
  tx.try_push(shared_event(2));
  auto now = run_coro(io, rx.recv_until(start));
  ASSERT_TRUE(now);
  EXPECT_EQ(seq_of(*now), 2u);
}

TEST(SinkQueue, APushOrCloseOnAnotherThreadWakesTheReader) {
  asio::io_context io;
  auto [tx, rx] = make_sink_queue(8);
  std::promise<std::pair<QueueItem, QueueItem>> seen;
  asio::co_spawn(
      io,
      [&rx]() -> asio::awaitable<std::pair<QueueItem, QueueItem>> {
        auto first = co_await rx.recv_until(soon(10s));
        auto second = co_await rx.recv_until(soon(10s));
        co_return std::pair{std::move(first), std::move(second)};
      },
      [&](std::exception_ptr, std::pair<QueueItem, QueueItem> r) { seen.set_value(std::move(r)); });
  std::thread runner([&] { io.run(); });
  std::this_thread::sleep_for(50ms);
  std::thread([&tx] { tx.try_push(shared_event(7)); }).join();
  std::this_thread::sleep_for(20ms);
  std::thread([sender = std::move(tx)]() mutable { auto gone = std::move(sender); }).join();
  auto result = seen.get_future();
  const bool woken = result.wait_for(5s) == std::future_status::ready;
  if (!woken) io.stop();
  runner.join();
  ASSERT_TRUE(woken);
  auto [first, second] = result.get();
  EXPECT_EQ(seq_of(first), 7u);
  EXPECT_EQ(second, QueueItem{QueueClosed{}});
}

}  // namespace
}  // namespace relay::events
