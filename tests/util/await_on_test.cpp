// A task awaited on another executor: the caller's cancellation reaches it,
// and a cancellation that meets the task's end touches nothing freed (run on
// the sanitizer build, which sees such a write).
#include "util/await_on.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace relay::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using Strand = asio::strand<asio::io_context::executor_type>;

// Waits on `gate` (on the strand) and says how its wait ended.
asio::awaitable<int> wait_at(asio::steady_timer& gate) {
  auto [ec] = co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec == asio::error::operation_aborted ? 1 : 2;
}

// Steps on the strand until `stop`: its next step is always queued there.
asio::awaitable<int> step_until(Strand strand, const bool& stop) {
  while (!stop) co_await asio::post(strand, asio::use_awaitable);
  co_return 3;
}

asio::awaitable<int> caller(Strand strand, asio::awaitable<int> task) {
  co_return co_await await_on(strand, std::move(task));
}

struct Outcome {
  bool done = false;
  std::exception_ptr thrown;
  int value = 0;
};

// The caller on the context, the task on a strand of it, the caller's cancellation at hand.
struct AwaitedTask {
  asio::io_context io;
  Strand strand = asio::make_strand(io);
  asio::steady_timer gate{strand, std::chrono::steady_clock::time_point::max()};
  asio::cancellation_signal cancel;
  bool stop = false;
  Outcome outcome;

  explicit AwaitedTask(bool stepping) {
    asio::co_spawn(io, caller(strand, stepping ? step_until(strand, stop) : wait_at(gate)),
                   asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e, int v) {
                     outcome = {true, e, v};
                   }));
    for (int i = 0; i < 20; ++i) io.poll_one();  // the task waits at the gate now (or steps)
  }
};

TEST(AwaitOn, TheCallersCancellationReachesTheTask) {
  AwaitedTask run(false);
  ASSERT_FALSE(run.outcome.done);
  run.cancel.emit(asio::cancellation_type::terminal);
  run.io.run_for(5s);
  ASSERT_TRUE(run.outcome.done);
  EXPECT_FALSE(run.outcome.thrown);
  EXPECT_EQ(run.outcome.value, 1);  // its wait was cancelled
}

TEST(AwaitOn, ACancellationThatMeetsTheTasksEndTouchesNothingFreed) {
  AwaitedTask run(true);
  // The task's last step is queued on its strand, then the caller is
  // cancelled from outside it: the task's end resumes the caller before the
  // cancellation arrives there.
  asio::post(run.io, [&] {
    run.stop = true;
    run.cancel.emit(asio::cancellation_type::terminal);
  });
  run.io.run_for(5s);
  ASSERT_TRUE(run.outcome.done);
  EXPECT_FALSE(run.outcome.thrown);
  EXPECT_EQ(run.outcome.value, 3);
}

}  // namespace
}  // namespace relay::util
