// Polling the event bus without waiting: what try_recv gives and when the
// notify function runs.
#include <atomic>

#include <gtest/gtest.h>

#include "events/bus.hpp"
#include "events/numbered_event.hpp"

namespace relay::events {
namespace {

TEST(BusPollTest, TryRecvGivesEventsLagAndCloseAndNotifiesOnlyAfterComingUpEmpty) {
  std::optional<RelayEventBus> bus(std::in_place);
  auto rx = bus->subscribe();
  std::atomic<int> notified{0};
  rx.set_notify([&] { ++notified; });

  EXPECT_FALSE(rx.try_recv());
  bus->publish(numbered_event(1));
  bus->publish(numbered_event(2));
  EXPECT_EQ(notified, 1);  // one wake-up for the first publish after the empty poll
  ASSERT_EQ(seq_of(*rx.try_recv()), 1u);
  ASSERT_EQ(seq_of(*rx.try_recv()), 2u);
  EXPECT_EQ(notified, 1);

  for (std::uint64_t i = 0; i < RelayEventBus::kCapacity + 3; ++i) bus->publish(numbered_event(10 + i));
  EXPECT_EQ(notified, 1);  // it never came up empty meanwhile
  auto lagged = rx.try_recv();
  ASSERT_TRUE(lagged);
  EXPECT_EQ(std::get<Lagged>(*lagged), Lagged{3});
  EXPECT_EQ(seq_of(*rx.try_recv()), 13u);

  for (std::size_t i = 1; i < RelayEventBus::kCapacity; ++i) ASSERT_TRUE(rx.try_recv());
  EXPECT_FALSE(rx.try_recv());
  bus.reset();
  EXPECT_EQ(notified, 2);  // the close wakes it too
  auto closed = rx.try_recv();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(std::holds_alternative<Closed>(*closed));
}

}  // namespace
}  // namespace relay::events
