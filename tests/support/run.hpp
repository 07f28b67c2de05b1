#pragma once
// Runs a coroutine to completion on a private io_context (for tests).

#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace relay::testing {

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace relay::testing
