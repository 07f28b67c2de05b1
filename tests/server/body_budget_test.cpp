// The one budget of body bytes: shares are taken whole or not at all, the
// last part is kept for small bodies, and what a share held comes back when
// it is dropped.
#include "server/body_budget.hpp"

#include <gtest/gtest.h>

namespace relay::server {
namespace {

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
