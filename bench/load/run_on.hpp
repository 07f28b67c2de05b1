#pragma once
// Runs a task on an io_context that other threads serve and waits for its
// value on the calling thread: how a benchmark's main thread drives the
// relay's coroutines. What the task throws is thrown here, never dropped.

#include <exception>
#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace relay::bench {

namespace detail {
template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> task, std::promise<T>* done) {
  try {
    done->set_value(co_await std::move(task));
  } catch (...) {
    done->set_exception(std::current_exception());
  }
}
}  // namespace detail

template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::promise<T> done;
  auto value = done.get_future();
  boost::asio::co_spawn(io, detail::deliver(std::move(task), &done), boost::asio::detached);
  return value.get();
}

}  // namespace relay::bench
