// The one budget of answer bytes: small answers never wait and have a room of
// their own, large ones (and any that grows as it is made) wait their turn in
// the order they came and are let in as room comes back, one larger than all
// the large room is let in alone, one may be asked to leave room free beside
// it, and every share comes back when it is dropped, on any thread.
#include "http/answer_budget.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "util/base64.hpp"

namespace relay::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1 << 20;

// A share that asks to grow to `bytes` on the context, and what it was told.
struct Asking {
  AnswerBudget::Share share;
  std::optional<bool> told{};
};

void ask(asio::io_context& io, Asking& asking, std::uint64_t bytes, Clock::duration wait) {
  asio::co_spawn(
      io,
      [&asking, bytes, until = Clock::now() + wait]() -> asio::awaitable<void> {
        asking.told = co_await asking.share.grow_to(bytes, until);
      },
      asio::detached);
}

// Runs the context until `done` or `limit` passes.
template <class Done>
void run_until(asio::io_context& io, Done done, Clock::duration limit = 5s) {
  const auto until = Clock::now() + limit;
  io.restart();
  while (!done() && Clock::now() < until) io.run_one_for(10ms);
}

TEST(AnswerBudgetTest, SmallAnswersNeverWaitAndHaveTheRoomKeptForThem) {
  asio::io_context io;
  auto budget = std::make_shared<AnswerBudget>(4 * kMiB, 1 * kMiB);
  auto large = budget->share();
  EXPECT_TRUE(large.try_grow_to(3 * kMiB));
  // The large room is full; a small answer still gets in, at once.
  Asking small{budget->share()};
  const auto asked = Clock::now();
  ask(io, small, AnswerBudget::kSmallAnswer, 1s);
  run_until(io, [&] { return small.told.has_value(); });
  EXPECT_EQ(small.told, true);
  // Once the kept room is full too, a small answer is refused at once, not after a wait.
  std::vector<AnswerBudget::Share> more;
  while (more.size() < 16) {
    more.push_back(budget->share());
    if (!more.back().try_grow_to(AnswerBudget::kSmallAnswer)) break;
  }
  EXPECT_EQ(budget->held(), 4 * kMiB);
  Asking refused{budget->share()};
  ask(io, refused, 1000, 1s);
  run_until(io, [&] { return refused.told.has_value(); });
  EXPECT_EQ(refused.told, false);
  EXPECT_LT(Clock::now() - asked, 500ms);
  more.clear();
  small.share.release();
  large.release();
  EXPECT_EQ(budget->held(), 0u);
}

TEST(AnswerBudgetTest, LargeAnswersWaitTheirTurnAndGiveUpAfterTheirTime) {
  asio::io_context io;
  auto budget = std::make_shared<AnswerBudget>(8 * kMiB, 1 * kMiB);  // large room: 7 MiB
  auto holder = budget->share();
  EXPECT_TRUE(holder.try_grow_to(6 * kMiB));
  // First comes one that needs most of the room, then one that would fit now:
  // it waits behind the first, and so does a later try without waiting.
  Asking first{budget->share()}, second{budget->share()}, late{budget->share()};
  ask(io, first, 5 * kMiB, 5s);
  ask(io, second, kMiB / 2, 5s);
  ask(io, late, 2 * kMiB, 200ms);
  run_until(io, [] { return false; }, 100ms);
  EXPECT_FALSE(first.told || second.told);
  auto sneaking = budget->share();
  EXPECT_FALSE(sneaking.try_grow_to(kMiB / 2));
  // The third waits no longer than it was given, and holds nothing for it.
  run_until(io, [&] { return late.told.has_value(); });
  EXPECT_EQ(late.told, false);
  EXPECT_EQ(late.share.bytes(), 0u);
  // Room comes back: both are let in, in their order.
  holder.release();
  run_until(io, [&] { return first.told && second.told; });
  EXPECT_EQ(first.told, true);
  EXPECT_EQ(second.told, true);
  EXPECT_EQ(budget->held(), 5 * kMiB + kMiB / 2);
  // What a share gives back of its own lets the next one in.
  first.share.shrink_to(kMiB);
  EXPECT_EQ(budget->held(), kMiB + kMiB / 2);
  EXPECT_TRUE(sneaking.try_grow_to(5 * kMiB));
  first.share.release();
  second.share.release();
  sneaking.release();
  EXPECT_EQ(budget->held(), 0u);
}

TEST(AnswerBudgetTest, AnAnswerThatGrowsAsItIsMadeNeverTakesTheSmallRoomAndWaitsItsTurn) {
  asio::io_context io;
  auto budget = std::make_shared<AnswerBudget>(4 * kMiB, 1 * kMiB);
  auto large = budget->share();
  EXPECT_TRUE(large.try_grow_to(3 * kMiB));
  // However little it asks, it does not fit beside a full large room ...
  Asking growing{budget->share(AnswerForm::plain, AnswerSize::growing)};
  EXPECT_FALSE(growing.share.try_grow_to(1000));
  ask(io, growing, 1000, 5s);
  run_until(io, [] { return false; }, 100ms);
  EXPECT_FALSE(growing.told);
  // ... and is let in when room comes back; a part of it taken apart joins it.
  large.shrink_to(2 * kMiB);
  run_until(io, [&] { return growing.told.has_value(); });
  EXPECT_EQ(growing.told, true);
  auto part = growing.share.sibling();
  EXPECT_TRUE(part.try_grow_to(kMiB / 2));
  growing.share.join(std::move(part));
  EXPECT_EQ(growing.share.bytes(), 1000 + kMiB / 2);
  EXPECT_EQ(budget->held(), 2 * kMiB + 1000 + kMiB / 2);
  growing.share.release();
  large.release();
  EXPECT_EQ(budget->held(), 0u);
}

// Shares taken and given back on threads of their own, more at once than
// there is room for: each waits its turn and is let in as room comes back.
// Room given back while another joins the queue is never missed (the waiter
// would wait out its time, and then all behind it).
TEST(AnswerBudgetTest, RoomGivenBackOnOtherThreadsLetsEveryWaiterIn) {
  auto budget = std::make_shared<AnswerBudget>(3 * kMiB, 1 * kMiB);  // room for two at once
  constexpr int kThreads = 4, kRounds = 2000;
  std::atomic<int> refused = 0, done = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      asio::io_context io;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kRounds && refused == 0; ++i) {
              auto share = budget->share();
              if (!co_await share.grow_to(kMiB, Clock::now() + 2s)) ++refused;
            }
            ++done;
          },
          asio::detached);
      io.run();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(done, kThreads);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(budget->held(), 0u);
}

TEST(AnswerBudgetTest, AnAnswerLargerThanTheLargeRoomIsLetInAloneWhenOnlySmallOnesAreHeld) {
  asio::io_context io;
  auto budget = std::make_shared<AnswerBudget>(8 * kMiB, 1 * kMiB);
  auto large = budget->share(), small = budget->share();
  EXPECT_TRUE(large.try_grow_to(2 * kMiB));
  EXPECT_TRUE(small.try_grow_to(AnswerBudget::kSmallAnswer));
  Asking huge{budget->share()};
  ask(io, huge, 20 * kMiB, 5s);
  run_until(io, [] { return false; }, 100ms);
  EXPECT_FALSE(huge.told);
  large.release();
  run_until(io, [&] { return huge.told.has_value(); });
  EXPECT_EQ(huge.told, true);
  EXPECT_EQ(huge.share.bytes(), 20 * kMiB);
  // It counts the whole large room: no other large answer beside it, small ones still.
  EXPECT_EQ(budget->held(), 7 * kMiB + AnswerBudget::kSmallAnswer);
  auto other = budget->share();
  EXPECT_FALSE(other.try_grow_to(AnswerBudget::kSmallAnswer + 1));
  EXPECT_TRUE(other.try_grow_to(AnswerBudget::kSmallAnswer));
  huge.share.release();
  small.release();
  other.release();
  EXPECT_EQ(budget->held(), 0u);
}

TEST(AnswerBudgetTest, AShareAskedToLeaveRoomFreeTakesOnlyWhatLeavesItAndAloneWhenTheRoomIsSmaller) {
  auto budget = std::make_shared<AnswerBudget>(10 * kMiB, 2 * kMiB);  // a large room of 8 MiB
  auto held = budget->share(AnswerForm::plain, AnswerSize::growing);
  ASSERT_TRUE(held.try_grow_to(3 * kMiB));
  auto leaving = budget->share(AnswerForm::plain, AnswerSize::growing);
  EXPECT_TRUE(leaving.try_grow_to(1 * kMiB, 4 * kMiB));
  EXPECT_FALSE(leaving.try_grow_to(1 * kMiB + 1, 4 * kMiB));
  // Without it, the rest of the large room.
  EXPECT_TRUE(leaving.try_grow_to(5 * kMiB));
  // Asked to leave more than the room holds beside it: only alone.
  auto alone = budget->share(AnswerForm::plain, AnswerSize::growing);
  held.release();
  leaving.release();
  auto small = budget->share();
  ASSERT_TRUE(small.try_grow_to(1000));
  EXPECT_FALSE(alone.try_grow_to(2 * kMiB, 7 * kMiB));
  small.release();
  EXPECT_TRUE(alone.try_grow_to(2 * kMiB, 7 * kMiB));
  EXPECT_EQ(budget->held(), 2 * kMiB);
}

TEST(AnswerBudgetTest, AnAnswerCarriedAsBase64CountsItsTextBesideItsBody) {
  auto budget = std::make_shared<AnswerBudget>(64 * kMiB, 8 * kMiB);
  {
    auto share = budget->share(AnswerForm::base64);
    EXPECT_TRUE(share.try_grow_to(3 * kMiB));
    EXPECT_EQ(share.bytes(), 3 * kMiB);
    EXPECT_EQ(budget->held(), 3 * kMiB + util::base64_encoded_size(3 * kMiB));
    AnswerBudget::Share moved = std::move(share);
    EXPECT_EQ(budget->held(), 7 * kMiB);
  }
  EXPECT_EQ(budget->held(), 0u);
}

TEST(AnswerBudgetTest, TheDefaultIsASixteenthOfMemoryWithinItsBounds) {
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
      {std::nullopt, 64 * kMiB},        {512 * kMiB, 64 * kMiB},        {2048 * kMiB, 128 * kMiB},
      {4096 * kMiB, 256 * kMiB},        {24576 * kMiB, 256 * kMiB},
  };
  for (const auto& [memory, total] : cases)
    EXPECT_EQ(AnswerBudget::default_total(memory), total) << memory.value_or(0);
}

}  // namespace
}  // namespace relay::http
