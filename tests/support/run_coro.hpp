#pragma once
// Runs a coroutine to completion on an io_context, with a bound on how long.

#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace relay::testing {

// The coroutine's value, or nothing when it did not finish within `limit`; it is
// then cancelled and run to its end, so nothing is left waiting. Exceptions from
// a coroutine that was not cancelled are rethrown.
template <class T>
std::optional<T> run_coro(boost::asio::io_context& io, boost::asio::awaitable<T> coro,
                          std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  boost::asio::cancellation_signal cancel;
  boost::asio::co_spawn(io, std::move(coro),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, T value) {
                          done = true;
                          error = e;
                          if (!e) out.emplace(std::move(value));
                        }));
  io.restart();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < until) io.run_one_until(until);
  if (!done) {
    cancel.emit(boost::asio::cancellation_type::terminal);
    const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < grace) io.run_one_until(grace);
    return std::nullopt;
  }
  if (error) std::rethrow_exception(error);
  return out;
}

}  // namespace relay::testing
