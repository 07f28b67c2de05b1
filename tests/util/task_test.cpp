// Background tasks: how each way a task ends reaches its report and its owner.
#include "util/task.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "error.hpp"

namespace relay::util {
namespace {

namespace asio = boost::asio;

// What the reporter saw; one test at a time writes it.
std::vector<std::string> g_reports;
void record(const TaskFailure& failure) { g_reports.push_back(std::string(failure.task) + ": " + failure.error); }

struct Case {
  std::string name;
  std::function<void(asio::io_context&, TaskSpec)> start;
  std::vector<std::string> reports;  // also what the owner is handed, in the same words
};

asio::awaitable<void> throws() {
  throw std::runtime_error("it broke");
  co_return;
}
asio::awaitable<void> ends() { co_return; }
asio::awaitable<Status> fails() { co_return fail(Error("inner").context("outer")); }
asio::awaitable<Status> succeeds() { co_return Status{}; }
asio::awaitable<Result<int>> gives() { co_return 7; }
asio::awaitable<int> throws_valued() {
  throw 42;
  co_return 0;
}
// Waits far longer than the test runs: destroyed or cancelled with its context.
asio::awaitable<void> waits() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(TaskTest, EachEndReachesTheReportAndTheOwnerOnceOrNotAtAll) {
  const std::vector<Case> cases = {
      {"an exception", [](auto& c, TaskSpec s) { spawn_task(c, std::move(s), throws()); }, {"t: it broke"}},
      {"a normal end", [](auto& c, TaskSpec s) { spawn_task(c, std::move(s), ends()); }, {}},
      {"an error value", [](auto& c, TaskSpec s) { spawn_task(c, std::move(s), fails()); }, {"t: outer: inner"}},
      {"a success value", [](auto& c, TaskSpec s) { spawn_task(c, std::move(s), succeeds()); }, {}},
      {"a result with a value", [](auto& c, TaskSpec s) { spawn_task(c, std::move(s), gives()); }, {}},
      {"a thrown non-exception",
       [](auto& c, TaskSpec s) { spawn_task(c, std::move(s), throws_valued()); },
       {"t: an exception of an unknown type"}},
  };
  for (const auto& c : cases) {
    g_reports.clear();
    std::vector<std::string> handed;
    asio::io_context context;
    c.start(context, TaskSpec{.name = "t", .report = record, .on_failure = [&](const TaskFailure& f) {
                                handed.push_back(std::string(f.task) + ": " + f.error);
                              }});
    context.run();
    EXPECT_EQ(g_reports, c.reports) << c.name;
    EXPECT_EQ(handed, c.reports) << c.name;
  }
}

TEST(TaskTest, ATaskCutShortByItsRuntimeHasNotFailed) {
  g_reports.clear();
  int handed = 0;
  {
    asio::io_context context;
    spawn_task(context, {.name = "t", .report = record, .on_failure = [&](const TaskFailure&) { ++handed; }}, waits());
    context.run_for(std::chrono::milliseconds(20));
  }  // the context goes with the task still waiting
  EXPECT_TRUE(g_reports.empty());
  EXPECT_EQ(handed, 0);
}

}  // namespace
}  // namespace relay::util
