#pragma once
// A pool of SQLite connections for coroutines.
//
// Every open connection lives on a worker thread of its own, so a caller on an
// I/O thread never blocks on SQLite: `run` suspends until a connection is free
// and its thread has run the job, then resumes the caller on its own executor.
// The connection's test and the job run as one task on that thread, and the
// connection goes back to the pool (or to the next waiter) as soon as the job
// ends, before the caller is resumed.
// Beside them the pool keeps a few read-only connections for `read`, which
// runs short reads on the caller's own thread: no hand-off, no wake-up.
// The file the connections have open stays the one at the path: a pooled
// connection looks before each job, and the first read of each
// `file_check_period` looks for all of them. When the path names another file
// (or none), one warning is logged, every connection to the old file is closed
// once it is free (jobs under way there finish), and new jobs go to
// connections opened on the path afresh through `connect`.
// A Pool is a shared handle: copies use the same connections, which close when
// the last copy is gone.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "error.hpp"

namespace relay::db {

namespace detail {
struct PoolImpl;
struct Reader;

// A read connection lent to the calling thread; it goes back when the lease ends.
class ReaderLease {
 public:
  ReaderLease() = default;
  explicit ReaderLease(Reader* reader) : reader_(reader) {}
  ReaderLease(ReaderLease&& other) noexcept : reader_(std::exchange(other.reader_, nullptr)) {}
  ReaderLease& operator=(ReaderLease&&) = delete;
  ~ReaderLease();

  explicit operator bool() const { return reader_ != nullptr; }
  Connection& connection() const;
  // Closes the connection, so that the next lease opens a fresh one.
  void discard();

 private:
  Reader* reader_ = nullptr;
};
}  // namespace detail

struct PoolOptions {
  std::filesystem::path path;                        // the database file, created when missing
  std::size_t max_connections = 5;                   // open at once (each with its own thread)
  std::size_t min_connections = 0;                   // kept open however long they idle
  std::chrono::milliseconds acquire_timeout{30'000};  // longest wait for a free connection
  std::chrono::milliseconds idle_timeout{600'000};    // an idle connection is closed after this
  std::chrono::milliseconds max_lifetime{1'800'000};  // a connection is replaced after this
  std::chrono::milliseconds busy_timeout{5'000};      // longest wait of a statement for a lock
  bool test_before_acquire = true;                   // ping a reused connection just before each job
  std::size_t read_connections = 0;                  // for `read`; 0: one per hardware thread
  // Longest time reads are served without a look at whether `path` still names the file open.
  std::chrono::milliseconds file_check_period{1'000};
  // Opens a connection for reading and writing and readies the file for jobs
  // (its folder, its schema). Every such connection of the pool is opened
  // through it, so a file put at the path later is readied as the first one
  // was; its error is the open's. Unset: Connection::open(path, busy_timeout).
  std::function<Result<Connection>(const PoolOptions&)> connect;
};

class Pool {
 public:
  // Opens the pool and one connection, which shows that the database can be
  // opened (and creates the file); that connection then waits idle.
  static boost::asio::awaitable<Result<Pool>> open(PoolOptions options);

  // Runs `f(Connection&)` on a free connection's thread and answers its
  // Result. Callers wait for a connection in arrival order, at most
  // `acquire_timeout`. `f` must own everything it uses (capture by value):
  // it runs on another thread while the caller is suspended.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> run(F f) const;

  // Runs the read-only job `f(Connection&)` at once on the calling thread, on
  // one of the pool's read connections, which never waits for a lock. When
  // none is free or can be opened, or the job fails (a lock held elsewhere,
  // any error, or it throws), the job runs again as `run` runs it, with the
  // pool's limits and time-outs, and that answer counts. So `f` may run
  // twice, and must not consume what it holds.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> read(F f) const;

  // Open connections, in use or idle (read connections not counted).
  std::size_t size() const;
  // Open connections that are idle.
  std::size_t idle_count() const;
  const PoolOptions& options() const;

 private:
  using Job = std::move_only_function<void(Connection&)>;
  explicit Pool(std::shared_ptr<detail::PoolImpl> impl) : impl_(std::move(impl)) {}
  // Runs `job` on a pooled connection; an error when no connection could be
  // had or the job threw.
  boost::asio::awaitable<Status> run_job(Job job) const;
  // A free read connection, opened when needed; an empty lease when none can be had.
  detail::ReaderLease lend_reader() const;

  std::shared_ptr<detail::PoolImpl> impl_;
};

namespace detail {
template <class T>
inline constexpr bool is_result = false;
template <class T>
inline constexpr bool is_result<Result<T>> = true;
}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> Pool::run(F f) const {
  using R = std::invoke_result_t<F&, Connection&>;
  static_assert(detail::is_result<R>, "the job must answer a relay::Result");
  // Shared with the job, so a caller torn down mid-job leaves nothing dangling.
  auto out = std::make_shared<std::optional<R>>();
  Job job = [out, f = std::move(f)](Connection& c) mutable { out->emplace(f(c)); };
  Status status = co_await run_job(std::move(job));
  if (!status) co_return R(std::unexpect, std::move(status).error());
  co_return std::move(**out);
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> Pool::read(F f) const {
  using R = std::invoke_result_t<F&, Connection&>;
  static_assert(detail::is_result<R>, "the job must answer a relay::Result");
  std::optional<R> here;
  if (auto lease = lend_reader()) {
    try {
      here.emplace(f(lease.connection()));
    } catch (...) {  // `run` reports what it throws
    }
    if (!here || !*here) {
      here.reset();
      lease.discard();
    }
  }
  if (here) co_return std::move(*here);
  co_return co_await run(std::move(f));
}

}  // namespace relay::db
