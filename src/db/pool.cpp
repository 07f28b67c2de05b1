#include "db/pool.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace relay::db {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

struct PoolImpl;

// One connection and the thread it lives on. The connection is opened, used
// and closed only on that thread.
class Slot {
 public:
  using Task = std::move_only_function<void(std::optional<Connection>&)>;

  explicit Slot(PoolImpl* pool) : pool_(pool), created_(Clock::now()), thread_([this] { loop(); }) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  // Never runs on the slot's own thread: the pool holds every slot until its thread has finished.
  ~Slot() {
    stop();
    assert(thread_.get_id() != std::this_thread::get_id());
    thread_.join();
  }

  void post(Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wake_.notify_one();
  }
  // When the thread should ask the pool whether this idle connection has expired.
  void set_deadline(std::optional<Clock::time_point> deadline) {
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
    wake_.notify_one();
  }
  // Runs the queued tasks, closes the connection and ends the thread.
  void stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    wake_.notify_one();
  }
  bool finished() const { return finished_.load(); }
  Clock::time_point created() const { return created_; }

  Clock::time_point idle_since;  // guarded by the pool's mutex

 private:
  void loop();

  PoolImpl* const pool_;  // outlives the thread: the pool joins every slot before it goes
  const Clock::time_point created_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  std::optional<Clock::time_point> deadline_;
  bool stop_ = false;
  std::atomic<bool> finished_{false};
  std::optional<Connection> connection_;
  std::thread thread_;  // last: starts once the members above exist
};

// A caller waiting for a connection. `signal` may be sent from any thread.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : signal(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
  bool granted = false;        // guarded by the pool's mutex
  std::shared_ptr<Slot> slot;  // the slot handed over; null with `granted`: leave to open one
};

struct PoolImpl {
  explicit PoolImpl(PoolOptions o) : options(std::move(o)) {
    options.max_connections = std::max<std::size_t>(options.max_connections, 1);
  }
  ~PoolImpl();

  asio::awaitable<Result<std::shared_ptr<Slot>>> acquire(std::shared_ptr<PoolImpl> self);
  void release(std::shared_ptr<Slot> slot);
  // Called on a slot's thread at its deadline: true when the slot was retired and its thread should end.
  bool expire(Slot* slot);

  std::optional<Clock::time_point> next_deadline_locked(const Slot& slot) const;
  std::shared_ptr<Waiter> hand_over_locked(const std::shared_ptr<Slot>& slot);
  std::shared_ptr<Waiter> grant_capacity_locked();
  void retire_locked(std::shared_ptr<Slot> slot);
  void sweep_retired_locked();
  static void notify(const std::shared_ptr<Waiter>& waiter) {
    if (waiter) waiter->signal.try_send(boost::system::error_code{});
  }

  PoolOptions options;
  mutable std::mutex mutex;
  std::size_t open = 0;                         // slots open or being opened
  std::vector<std::shared_ptr<Slot>> idle;      // most recently used last
  std::vector<std::shared_ptr<Slot>> retired;   // stopping; dropped once their thread has finished
  std::deque<std::shared_ptr<Waiter>> waiters;  // in arrival order
  bool closing = false;
};

void Slot::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task(connection_);
      task = nullptr;  // drop what the task holds before taking the lock again
      lock.lock();
      continue;
    }
    if (stop_) break;
    if (!deadline_) {
      wake_.wait(lock);
      continue;
    }
    if (wake_.wait_until(lock, *deadline_) == std::cv_status::no_timeout) continue;
    if (!tasks_.empty() || stop_ || !deadline_ || Clock::now() < *deadline_) continue;
    deadline_.reset();
    lock.unlock();
    const bool retired = pool_->expire(this);
    lock.lock();
    if (retired) break;
  }
  lock.unlock();
  connection_.reset();
  finished_ = true;
}

// Runs `task` on the slot's thread and completes on the caller's executor.
template <class Token>
auto async_run(Slot& slot, Slot::Task task, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&slot](auto handler, Slot::Task task) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        slot.post([handler = std::move(handler), work = std::move(work),
                   task = std::move(task)](std::optional<Connection>& connection) mutable {
          task(connection);
          auto executor = work.get_executor();
          asio::post(executor, std::move(handler));
          work.reset();
        });
      },
      token, std::move(task));
}

using SlotJob = std::move_only_function<Status(std::optional<Connection>&)>;

asio::awaitable<Status> run_on(Slot& slot, SlotJob job) {
  auto result = std::make_shared<Status>();
  Slot::Task task = [job = std::move(job), result](std::optional<Connection>& connection) mutable {
    try {
      *result = job(connection);
    } catch (const std::exception& e) {
      *result = fail(fmt::format("Database job failed: {}", e.what()));
    } catch (...) {
      *result = fail("Database job failed");
    }
  };
  co_await async_run(slot, std::move(task), asio::use_awaitable);
  co_return std::move(*result);
}

PoolImpl::~PoolImpl() {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mutex);
    closing = true;
    slots = std::move(idle);
    slots.insert(slots.end(), retired.begin(), retired.end());
    retired.clear();
  }
  for (auto& slot : slots) slot->stop();
  slots.clear();  // joins: each thread closes its connection first
}

std::optional<Clock::time_point> PoolImpl::next_deadline_locked(const Slot& slot) const {
  Clock::time_point deadline = slot.created() + options.max_lifetime;
  if (open > options.min_connections) deadline = std::min(deadline, slot.idle_since + options.idle_timeout);
  return deadline;
}

std::shared_ptr<Waiter> PoolImpl::hand_over_locked(const std::shared_ptr<Slot>& slot) {
  if (waiters.empty()) return nullptr;
  auto waiter = std::move(waiters.front());
  waiters.pop_front();
  waiter->granted = true;
  waiter->slot = slot;
  return waiter;
}

std::shared_ptr<Waiter> PoolImpl::grant_capacity_locked() {
  if (waiters.empty() || open >= options.max_connections) return nullptr;
  ++open;
  return hand_over_locked(nullptr);
}

void PoolImpl::retire_locked(std::shared_ptr<Slot> slot) {
  slot->stop();
  retired.push_back(std::move(slot));
}

void PoolImpl::sweep_retired_locked() {
  // Joining a finished thread does not wait.
  std::erase_if(retired, [](const std::shared_ptr<Slot>& slot) { return slot->finished(); });
}

asio::awaitable<Result<std::shared_ptr<Slot>>> PoolImpl::acquire(std::shared_ptr<PoolImpl> self) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Slot> slot;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex);
    sweep_retired_locked();
    if (waiters.empty() && !idle.empty()) {
      slot = std::move(idle.back());
      idle.pop_back();
      slot->set_deadline(std::nullopt);
    } else if (waiters.empty() && open < options.max_connections) {
      ++open;
    } else {
      waiter = std::make_shared<Waiter>(executor);
      waiters.push_back(waiter);
    }
  }

  if (waiter) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(executor, options.acquire_timeout);
    auto woken = co_await (waiter->signal.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    const bool timed_out = woken.index() == 1 && !std::get<0>(std::get<1>(woken));
    bool granted = false;
    {
      std::lock_guard lock(mutex);
      granted = waiter->granted;
      if (!granted) std::erase(waiters, waiter);
      slot = std::move(waiter->slot);
    }
    if (!granted) {
      if (timed_out)
        co_return fail(fmt::format("Timed out after {} ms waiting for a free database connection",
                                   options.acquire_timeout.count()));
      co_return fail("Waiting for a database connection was cancelled");
    }
  }

  if (slot) {
    // A connection past its lifetime or failing its test is replaced within the same place in the pool.
    bool usable = Clock::now() < slot->created() + options.max_lifetime;
    if (usable && options.test_before_acquire) {
      SlotJob test = [](std::optional<Connection>& c) -> Status {
        if (!c) return fail("not open");
        return c->ping();
      };
      auto ping = co_await run_on(*slot, std::move(test));
      usable = ping.has_value();
    }
    if (usable) co_return slot;
    std::lock_guard lock(mutex);
    retire_locked(std::move(slot));
  }

  auto fresh = std::make_shared<Slot>(self.get());
  const auto path = options.path;
  const auto busy_timeout = options.busy_timeout;
  SlotJob connect = [path, busy_timeout](std::optional<Connection>& c) -> Status {
    RELAY_TRY(connection, Connection::open(path, busy_timeout));
    c.emplace(std::move(connection));
    return {};
  };
  auto opened = co_await run_on(*fresh, std::move(connect));
  if (!opened) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex);
      retire_locked(std::move(fresh));
      --open;
      next = grant_capacity_locked();
    }
    notify(next);
    co_return fail(std::move(opened).error());
  }
  co_return fresh;
}

void PoolImpl::release(std::shared_ptr<Slot> slot) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex);
    sweep_retired_locked();
    const auto now = Clock::now();
    if (now >= slot->created() + options.max_lifetime) {
      retire_locked(std::move(slot));
      --open;
      next = grant_capacity_locked();
    } else if (!(next = hand_over_locked(slot))) {
      slot->idle_since = now;
      slot->set_deadline(next_deadline_locked(*slot));
      idle.push_back(std::move(slot));
    }
  }
  notify(next);
}

bool PoolImpl::expire(Slot* slot) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex);
    if (closing) return false;
    auto it = std::find_if(idle.begin(), idle.end(), [slot](const auto& s) { return s.get() == slot; });
    if (it == idle.end()) return false;  // handed out meanwhile
    const auto now = Clock::now();
    const bool too_old = now >= slot->created() + options.max_lifetime;
    const bool idle_too_long = now >= slot->idle_since + options.idle_timeout && open > options.min_connections;
    if (!too_old && !idle_too_long) {
      slot->set_deadline(next_deadline_locked(*slot));
      return false;
    }
    // The slot's own thread is running this: it only moves to `retired`, to be joined by others.
    retired.push_back(std::move(*it));
    idle.erase(it);
    --open;
    sweep_retired_locked();
    next = grant_capacity_locked();
  }
  notify(next);
  return true;
}

// Gives the slot back to the pool when the job is over.
struct Lease {
  std::shared_ptr<PoolImpl> pool;
  std::shared_ptr<Slot> slot;
  Lease(std::shared_ptr<PoolImpl> p, std::shared_ptr<Slot> s) : pool(std::move(p)), slot(std::move(s)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { pool->release(std::move(slot)); }
};

// The pool's own steps run as a coroutine of their own, spawned on the
// caller's executor: a caller cancelled mid-way then makes no co_await in here
// throw, so permits, waiters and slots are always given back; cancellation
// shows as an error value instead.
asio::awaitable<Status> open_first(std::shared_ptr<PoolImpl> impl) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto slot = co_await impl->acquire(impl);
  if (!slot) co_return fail(std::move(slot).error());
  impl->release(std::move(*slot));
  co_return Status{};
}

asio::awaitable<Status> run_pooled(std::shared_ptr<PoolImpl> impl, std::move_only_function<void(Connection&)> job) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto slot = co_await impl->acquire(impl);
  if (!slot) co_return fail(std::move(slot).error());
  Lease lease(impl, *slot);
  SlotJob task = [job = std::move(job)](std::optional<Connection>& c) mutable -> Status {
    job(*c);  // a handed-out slot always holds an open connection
    return {};
  };
  auto done = co_await run_on(*lease.slot, std::move(task));
  co_return done;
}

}  // namespace detail

asio::awaitable<Result<Pool>> Pool::open(PoolOptions options) {
  auto impl = std::make_shared<detail::PoolImpl>(std::move(options));
  const auto executor = co_await asio::this_coro::executor;
  Status opened = co_await asio::co_spawn(executor, detail::open_first(impl), asio::use_awaitable);
  if (!opened) co_return fail(std::move(opened).error());
  co_return Pool(std::move(impl));
}

asio::awaitable<Status> Pool::run_job(Job job) const {
  const auto executor = co_await asio::this_coro::executor;
  Status done = co_await asio::co_spawn(executor, detail::run_pooled(impl_, std::move(job)), asio::use_awaitable);
  co_return done;
}

std::size_t Pool::size() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

std::size_t Pool::idle_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->idle.size();
}

const PoolOptions& Pool::options() const { return impl_->options; }

}  // namespace relay::db
