#pragma once
// The task runtime: one io_context per worker thread, one worker per core.
//
// Work that belongs together stays on one worker: a connection with every
// request on it, a broker link session with its reader. Its steps then never
// hand over to another thread, and a handler that completes wakes nothing but
// its own thread. New connections and broker requests are spread over the
// workers in turn. Blocking work goes to platform::run_blocking as before.

#include <cstddef>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace relay::runtime {

class Workers {
 public:
  // Starts `count` workers (at least one) and makes them the process's
  // workers; throws std::system_error when a thread cannot be started. One
  // at a time in a process.
  explicit Workers(unsigned count);
  // Stops the workers (pending tasks are dropped, as when one context stops).
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The context of the first worker, where the main body runs.
  boost::asio::io_context& first();

  // Stops every worker and waits for its thread; tasks still pending are
  // destroyed while every context still exists, so a task of one worker may
  // hold objects of another. Called once; the destructor calls it too.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The executors of the process's workers, in a fixed order; empty in a
// process that started none (tests and benchmarks with their own contexts).
std::span<const boost::asio::any_io_executor> workers();

// The next worker in turn, or `fallback` in a process that started none.
// Any thread.
boost::asio::any_io_executor next_worker(const boost::asio::any_io_executor& fallback);

// The next worker in turn for work whose handlers must never run at once (a
// connection with its timer, a session with its reader): a worker runs one
// thread, so its executor serializes them as it is. In a process that started
// none, a new strand of `fallback`, whose context may run several threads.
// Any thread.
boost::asio::any_io_executor next_serial_worker(const boost::asio::any_io_executor& fallback);

}  // namespace relay::runtime
