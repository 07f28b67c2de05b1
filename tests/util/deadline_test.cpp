// An operation raced against a deadline: who decides, what each side hands
// back, and that the loser is gone by the time the race returns.
#include "util/deadline.hpp"

#include <chrono>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/run_coro.hpp"

namespace relay::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

asio::awaitable<DeadlineRace<boost::system::error_code, int>> receive(Channel& chan, Clock::time_point deadline) {
  co_return co_await before_deadline(chan.async_receive(asio::deferred), deadline);
}

TEST(BeforeDeadline, AnOperationThatFinishesFirstHandsBackItsValues) {
  asio::io_context io;
  Channel chan(io, 1);
  ASSERT_TRUE(chan.try_send(boost::system::error_code{}, 7));
  auto race = testing::run_coro(io, receive(chan, Clock::now() + 1h));
  ASSERT_TRUE(race);
  ASSERT_FALSE(race->timed_out());
  const auto& [ec, value] = *race->finished;
  EXPECT_FALSE(ec);
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(race->timer_error);
}

TEST(BeforeDeadline, AnOperationsOwnErrorIsItsValueNotTheTimers) {
  asio::io_context io;
  Channel chan(io, 1);
  chan.close();
  auto race = testing::run_coro(io, receive(chan, Clock::now() + 1h));
  ASSERT_TRUE(race);
  ASSERT_TRUE(race->finished);
  EXPECT_EQ(std::get<0>(*race->finished), asio::experimental::error::channel_closed);
  EXPECT_FALSE(race->timer_error);
}

TEST(BeforeDeadline, TheDeadlineCancelsTheOperationBeforeTheRaceReturns) {
  asio::io_context io;
  Channel chan(io, 1);
  auto race = testing::run_coro(io, receive(chan, Clock::now() + 20ms));
  ASSERT_TRUE(race);
  EXPECT_TRUE(race->timed_out());
  EXPECT_FALSE(race->timer_error);
  // The abandoned receive is gone: nothing is left waiting on the context.
  io.restart();
  io.poll();
  EXPECT_TRUE(io.stopped());
}

TEST(BeforeDeadline, ACancelledRaceEndsWithTheCancellationOfWhicheverSideDecided) {
  asio::io_context io;
  Channel chan(io, 1);
  asio::cancellation_signal cancel;
  std::optional<DeadlineRace<boost::system::error_code, int>> got;
  asio::co_spawn(io, receive(chan, Clock::now() + 1h),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto race) {
                   ASSERT_FALSE(e);
                   got = std::move(race);
                 }));
  io.poll();
  ASSERT_FALSE(got);
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(5s);
  ASSERT_TRUE(got);
  // A channel tells its cancellation by an error of its own.
  if (got->finished) {
    EXPECT_EQ(std::get<0>(*got->finished), asio::experimental::error::channel_cancelled);
  } else {
    EXPECT_EQ(got->timer_error, asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace relay::util
