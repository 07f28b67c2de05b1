#include "plugins/opencode_acp/permits.hpp"

#include <map>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace relay::plugins::opencode_acp {
namespace {

namespace asio = boost::asio;

// Waiters that take a permit, note their name and keep the permit until told.
struct Waiters {
  asio::io_context io;
  std::shared_ptr<Permits> permits;
  std::vector<std::string> order;
  std::map<std::string, Permits::Permit> held;
  std::vector<std::string> cancelled;

  explicit Waiters(std::size_t count) : permits(Permits::create(count)) {}

  void start(std::string name, asio::cancellation_slot slot = {}) {
    asio::co_spawn(
        io,
        [this, name]() -> asio::awaitable<void> {
          auto permit = co_await permits->acquire();
          order.push_back(name);
          held[name] = std::move(permit);
        },
        asio::bind_cancellation_slot(slot, [this, name](std::exception_ptr e) {
          if (e) cancelled.push_back(name);
        }));
    settle();
  }
  void release(const std::string& name) {
    held.erase(name);
    settle();
  }
  void settle() {
    io.restart();
    io.poll();
  }
};

TEST(PermitsTest, WaitersAreServedInArrivalOrderOnePermitAtATime) {
  Waiters w(1);
  w.start("a");
  w.start("b");
  w.start("c");
  EXPECT_EQ(w.order, (std::vector<std::string>{"a"}));
  w.release("a");
  EXPECT_EQ(w.order, (std::vector<std::string>{"a", "b"}));
  w.start("d");  // a newcomer does not pass those already waiting
  w.release("b");
  w.release("c");
  EXPECT_EQ(w.order, (std::vector<std::string>{"a", "b", "c", "d"}));
  w.release("d");
  EXPECT_EQ(w.permits->available(), 1u);
}

TEST(PermitsTest, ACancelledWaiterLeavesTheQueueAndTakesNoPermit) {
  Waiters w(2);
  asio::cancellation_signal cancel_c;
  w.start("a");
  w.start("b");
  w.start("c", cancel_c.slot());
  w.start("d");
  cancel_c.emit(asio::cancellation_type::terminal);
  w.settle();
  EXPECT_EQ(w.cancelled, (std::vector<std::string>{"c"}));
  w.release("a");
  EXPECT_EQ(w.order, (std::vector<std::string>{"a", "b", "d"}));
  w.release("b");
  w.release("d");
  EXPECT_EQ(w.permits->available(), 2u);
}

}  // namespace
}  // namespace relay::plugins::opencode_acp
