#pragma once
// Runs coroutines to completion in tests.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace relay::testing {

// Runs `work` on a fresh io_context served by `threads` threads and answers
// its value; gives up (failing the test by exception) after 60 seconds.
template <class T>
T run_sync(boost::asio::awaitable<T> work, int threads = 1) {
  boost::asio::io_context context;
  std::optional<T> out;
  std::exception_ptr error;
  // The wrapper keeps T free of co_spawn's need for a default-constructible value.
  boost::asio::co_spawn(
      context, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(work)); },
      [&](std::exception_ptr e) { error = e; });
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back([&] { context.run_for(std::chrono::seconds(60)); });
  context.run_for(std::chrono::seconds(60));
  for (auto& t : helpers) t.join();
  if (error) std::rethrow_exception(error);
  if (!out) throw std::runtime_error("coroutine did not finish within 60 s");
  return std::move(*out);
}

inline void run_sync(boost::asio::awaitable<void> work, int threads = 1) {
  run_sync(
      [](boost::asio::awaitable<void> w) -> boost::asio::awaitable<int> {
        co_await std::move(w);
        co_return 0;
      }(std::move(work)),
      threads);
}

// Runs `work` to its end on `context`, which lives on between calls as a
// server's does (the reactor it made for its first descriptor or timer stays);
// gives up (failing the test by exception) after 60 seconds.
template <class T>
T run_on(boost::asio::io_context& context, boost::asio::awaitable<T> work) {
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(
      context, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(work)); },
      [&](std::exception_ptr e) { error = e; });
  context.restart();
  context.run_for(std::chrono::seconds(60));
  if (error) std::rethrow_exception(error);
  if (!out) throw std::runtime_error("coroutine did not finish within 60 s");
  return std::move(*out);
}

// Suspends the calling coroutine for `d`.
inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace relay::testing
