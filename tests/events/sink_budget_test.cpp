// What the event sinks hold together: one budget in bytes, an event counted
// once however many queues hold it, and the sink furthest behind giving way.
#include "events/sink_budget.hpp"

#include <numeric>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "events/numbered_event.hpp"
#include "events/sink_registry.hpp"
#include "support/run_coro.hpp"

namespace relay::events {
namespace {

using namespace std::chrono_literals;
using testing::run_coro;

constexpr std::uint64_t kMiB = 1ull << 20;

TEST(SinkBudget, IsASixtyFourthOfTheMachinesMemoryWithinAFloorAndACeiling) {
  const struct {
    std::optional<std::uint64_t> memory;
    std::uint64_t total;
  } cases[] = {{std::nullopt, 32 * kMiB}, {512 * kMiB, 32 * kMiB}, {4096 * kMiB, 64 * kMiB},
               {8192 * kMiB, 128 * kMiB}, {65536 * kMiB, 128 * kMiB}};
  for (const auto& c : cases) EXPECT_EQ(SinkBudget::default_total(c.memory), c.total) << c.memory.value_or(0);
}

TEST(SinkBudget, SharesGrowWithinTheTotalAndGiveBackWhatTheyHold) {
  auto budget = std::make_shared<SinkBudget>(100);
  {
    auto a = budget->share();
    auto b = budget->share();
    EXPECT_TRUE(a.grow(60));
    EXPECT_FALSE(b.grow(41));  // refused whole, nothing taken
    EXPECT_EQ(b.bytes(), 0u);
    EXPECT_TRUE(b.grow(40));
    EXPECT_EQ(budget->held(), 100u);
    a.shrink(10);
    EXPECT_EQ(budget->held(), 90u);
    auto moved = std::move(a);
    EXPECT_EQ(moved.bytes(), 50u);
  }
  EXPECT_EQ(budget->held(), 0u);
  SinkBudget::Share none;  // of no budget
  EXPECT_TRUE(none.grow(1ull << 40));
}

// A payload of about `bytes` characters, numbered as the other tests' events.
RelayEvent big_event(std::uint64_t seq, std::size_t bytes) {
  return RelayEvent::acp("ses", fmt::format(R"({{"seq":{},"text":"{}"}})", seq, std::string(bytes, 'x')));
}

struct GiveWay : ::testing::Test {
  boost::asio::io_context io;  // first: the receivers wait on it and must go before it
  std::shared_ptr<SinkBudget> budget = std::make_shared<SinkBudget>(256 << 10);
  SinkRegistry registry{[] { return std::chrono::steady_clock::time_point{} + 1000h; }, budget};
  std::vector<SinkDelivery> started;

  GiveWay() {
    registry.set_worker_starter([this](SinkDelivery d) { started.push_back(std::move(d)); });
  }
  void add(const char* id) {
    registry.register_sink(id, *util::parse_url(std::string("http://sink.test/") + id), "t", 600, "binding");
  }
  // Everything in the queue of `d`, taken and done with, as a delivery does it.
  std::vector<std::uint64_t> drain(SinkDelivery& d) {
    std::vector<SharedSinkEvent> taken;
    auto take = [&]() -> boost::asio::awaitable<bool> {
      co_await d.receiver.take_until(taken, kSinkQueueCapacity, std::chrono::steady_clock::now());
      co_return true;
    };
    EXPECT_TRUE(run_coro(io, take()));
    d.receiver.done();
    std::vector<std::uint64_t> seqs;
    for (const auto& e : taken) seqs.push_back(seq_of(e));
    return seqs;
  }
};

TEST_F(GiveWay, AnEventHeldByManyQueuesCountsOnceAndEveryPathGivesItBack) {
  for (const char* id : {"a", "b", "c", "d", "e", "f", "g", "h"}) add(id);
  registry.fan_out(big_event(1, 10000));
  const std::uint64_t held = budget->held();
  EXPECT_GE(held, 10000u);
  EXPECT_LT(held, 10000u + SinkBudget::kEventOverheadBytes + 8 * SinkBudget::kReferenceBytes + 512);
  EXPECT_EQ(drain(started[0]), std::vector<std::uint64_t>{1});  // delivered
  EXPECT_EQ(budget->held(), held - SinkBudget::kReferenceBytes);
  registry.remove("b");       // the queue closes; its reader still has the event
  started[1].receiver = std::move(started[2].receiver);  // c's reader goes with its events
  started[3].registry.revoke("d", started[3].generation);
  EXPECT_GT(budget->held(), 0u);
  started.clear();  // every reader goes
  EXPECT_EQ(budget->held(), 0u);
}

// Past the budget the sinks behind (one reads nothing, one reads once,
// halfway) drop their newest events as a full queue drops them; the sink that
// keeps up gets every event, and what they hold together never passes the budget.
TEST_F(GiveWay, TheSinkFurthestBehindDropsWhatDoesNotFitAndOneThatKeepsUpNothing) {
  add("behind");
  add("keeps-up");
  add("late");  // reads once, halfway
  std::vector<std::uint64_t> kept, late;
  std::uint64_t most = 0;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    registry.fan_out(big_event(i, 1000));
    most = std::max(most, budget->held());
    for (auto seq : drain(started[1])) kept.push_back(seq);
    if (i == 500) late = drain(started[2]);
  }
  std::vector<std::uint64_t> every(1000);
  std::iota(every.begin(), every.end(), 0);
  EXPECT_EQ(kept, every);
  EXPECT_LE(most, budget->total());
  // What the others kept are their oldest events, in order: far fewer than a queue would hold.
  const auto behind = drain(started[0]);
  EXPECT_LT(behind.size(), 256u);
  EXPECT_TRUE(behind.empty() || behind.front() == 0u);
  EXPECT_TRUE(std::is_sorted(behind.begin(), behind.end()));
  ASSERT_FALSE(late.empty());
  EXPECT_EQ(late.front(), 0u);
  EXPECT_LT(late.size(), 256u);
}

}  // namespace
}  // namespace relay::events
