// The one budget of body bytes: shares are taken whole or not at all, the
// last part is kept for small bodies, what a share held comes back when it
// is dropped, and a body being read that cannot finish soon gives way to
// one that needs room.
#include "server/body_budget.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace relay::server {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1 << 20;

TEST(BodyBudgetTest, LargeBodiesLeaveTheSmallRoomAndEveryShareComesBack) {
  auto budget = std::make_shared<BodyBudget>(4 * kMiB, 1 * kMiB);
  {
    auto a = budget->share(), b = budget->share(), c = budget->share(), d = budget->share();
    EXPECT_TRUE(a.grow_to(2 * kMiB));
    EXPECT_TRUE(b.grow_to(kMiB / 2));
    // Past the large bodies' room: refused, and the share keeps what it had.
    EXPECT_TRUE(c.grow_to(BodyBudget::kSmallBody + 1));
    EXPECT_FALSE(c.grow_to(kMiB));
    EXPECT_EQ(c.bytes(), BodyBudget::kSmallBody + 1);
    EXPECT_EQ(budget->held(), 5 * kMiB / 2 + BodyBudget::kSmallBody + 1);
    c.release();
    // Small bodies have the rest, the kept room with it, and no more.
    std::vector<BodyBudget::Share> small;
    while (small.size() < 100) {
      small.push_back(budget->share());
      if (!small.back().grow_to(BodyBudget::kSmallBody)) break;
    }
    EXPECT_EQ(small.size() - 1, 3 * kMiB / 2 / BodyBudget::kSmallBody);
    EXPECT_EQ(budget->held(), 4 * kMiB);
    EXPECT_FALSE(d.grow_to(1));
    // A share moved keeps its bytes counted once.
    BodyBudget::Share moved = std::move(a);
    EXPECT_EQ(moved.bytes(), 2 * kMiB);
    EXPECT_EQ(budget->held(), 4 * kMiB);
  }
  EXPECT_EQ(budget->held(), 0u);
}

// A share whose body is being read, with what has arrived of it, and whether it was cut.
struct Reading {
  BodyBudget::Share share;
  std::shared_ptr<int> cuts = std::make_shared<int>(0);

  Reading(BodyBudget& budget, std::uint64_t bytes, std::uint64_t received) : share(budget.share()) {
    EXPECT_TRUE(share.grow_to(bytes));
    share.reading([cuts = cuts] { ++*cuts; });
    share.arrived(received);
  }
};

TEST(BodyBudgetTest, ABodyThatCannotFinishSoonGivesWayToOneThatNeedsRoomFurthestFromDoneFirst) {
  auto budget = std::make_shared<BodyBudget>(5 * kMiB, kMiB);
  // Just begun, all three: the one with most to go would take longest.
  Reading brisk(*budget, kMiB, kMiB - 1000);
  Reading stalled(*budget, kMiB, 1);
  Reading stalled_larger(*budget, 2 * kMiB, 1);
  ASSERT_EQ(budget->held(), 4 * kMiB);
  std::this_thread::sleep_for(BodyBudget::kJudgedAfter + 50ms);  // their pace is known from now on

  // A large body finds no room: the stalled 2 MiB body gives way and its share is gone.
  auto fast = budget->share();
  EXPECT_TRUE(fast.grow_to(kMiB));
  EXPECT_EQ(*stalled_larger.cuts, 1);
  EXPECT_FALSE(stalled_larger.share.read_done());
  EXPECT_EQ(stalled_larger.share.bytes(), 0u);
  EXPECT_FALSE(stalled_larger.share.grow_to(3 * kMiB));  // gone for good
  EXPECT_EQ(budget->held(), 3 * kMiB);

  // The next one: the other stalled body goes; the brisk one, which
  // finishes soon, never does, so the one after is refused.
  auto next = budget->share();
  EXPECT_TRUE(next.grow_to(2 * kMiB));
  EXPECT_EQ(*stalled.cuts, 1);
  auto refused = budget->share();
  EXPECT_FALSE(refused.grow_to(kMiB));
  EXPECT_EQ(*brisk.cuts, 0);
  EXPECT_TRUE(brisk.share.read_done());
  EXPECT_EQ(budget->held(), 4 * kMiB);

  stalled.share.release();  // gave way already: nothing more comes back
  EXPECT_EQ(budget->held(), 4 * kMiB);
}

TEST(BodyBudgetTest, PacedSmallBodiesCannotHoldTheRoomKeptForSmallOnes) {
  auto budget = std::make_shared<BodyBudget>(2 * kMiB, kMiB);
  // Large bodies hold all that they may, and small ones paced far below
  // their length hold the rest.
  Reading large(*budget, kMiB, kMiB / 2);
  std::vector<std::unique_ptr<Reading>> paced;
  for (std::uint64_t i = 0; i < kMiB / BodyBudget::kSmallBody; ++i)
    paced.push_back(std::make_unique<Reading>(*budget, BodyBudget::kSmallBody, 100));
  ASSERT_EQ(budget->held(), 2 * kMiB);
  // Just begun, their pace is not known: none gives way yet.
  auto write = budget->share();
  EXPECT_FALSE(write.grow_to(1000));
  // Once it is, a 1 kB write gets in, in the place of one of them.
  std::this_thread::sleep_for(BodyBudget::kJudgedAfter + 50ms);
  EXPECT_TRUE(write.grow_to(1000));
  int cut = 0;
  for (const auto& p : paced) cut += *p->cuts;
  EXPECT_EQ(cut, 1);
  EXPECT_EQ(*large.cuts, 0);
}

TEST(BodyBudgetTest, TheDefaultIsASixteenthOfMemoryWithinItsBounds) {
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
      {std::nullopt, 64 * kMiB},        {512 * kMiB, 64 * kMiB},        {2048 * kMiB, 128 * kMiB},
      {4096 * kMiB, 256 * kMiB},        {24576 * kMiB, 256 * kMiB},
  };
  for (const auto& [memory, total] : cases)
    EXPECT_EQ(BodyBudget::default_total(memory), total) << memory.value_or(0);
}

}  // namespace
}  // namespace relay::server
