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
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging.hpp"
#include "util/deadline.hpp"

namespace relay::db {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

constexpr std::string_view kTarget = "quorvane_relay::db";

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
  // The pool's file generation when the connection was opened; used on the slot's thread only.
  std::uint64_t generation = 0;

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

// What the slot's thread does before a job: open a new connection, or test
// the connection it has.
enum class Setup { open, test };

// One caller's job, from its arrival until the caller is told it is over.
// Shared by the caller and the slot's thread, so a caller torn down mid-job
// leaves nothing dangling.
struct Request {
  Request(const asio::any_io_executor& executor, std::move_only_function<void(Connection&)> j)
      : job(std::move(j)), done(executor, 1), work(executor) {}
  std::move_only_function<void(Connection&)> job;
  Status status;  // written on the slot's thread before `finished` is set
  std::atomic<bool> finished{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;  // sent once, after `finished`
  bool granted = false;  // guarded by the pool's mutex: a slot has taken the job, which will run
  // Keeps the caller's execution context, which `done` needs, until the slot's thread lets go of the request.
  asio::executor_work_guard<asio::any_io_executor> work;
};

// One read connection for `Pool::read`, taken by a thread with one atomic
// exchange and given back with a store; it is used only while taken, by one
// thread at a time, and never waits for a lock, so no thread ever blocks on
// another here.
struct alignas(64) Reader {
  std::atomic<bool> taken{false};
  std::optional<Connection> connection;  // the rest belongs to the thread that took the reader
  Clock::time_point opened;
  std::uint64_t generation = 0;  // the pool's file generation when the connection was opened
};

struct PoolImpl {
  explicit PoolImpl(PoolOptions o) : options(std::move(o)) {
    options.max_connections = std::max<std::size_t>(options.max_connections, 1);
    if (options.read_connections == 0)
      options.read_connections = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
    readers = std::make_unique<Reader[]>(options.read_connections);
  }
  ~PoolImpl();

  // Runs the request's job on a connection, waiting in line for one when
  // none is free; an error when none could be had in time.
  asio::awaitable<Status> submit(std::shared_ptr<Request> request);
  // Queues the request's job, with its setup, on the slot's thread.
  void start(std::shared_ptr<Slot> slot, Setup setup, std::shared_ptr<Request> request);
  // On the slot's thread: the setup and the job back to back, then the slot
  // goes back to the pool before the caller is told.
  void serve(std::shared_ptr<Slot> slot, Setup setup, std::shared_ptr<Request> request,
             std::optional<Connection>& connection);

  // The job is done: the slot takes the next waiter's job, or idles.
  void release(std::shared_ptr<Slot> slot);
  // The slot's connection failed its test: it goes, and a fresh one takes its place and the job.
  void replace(std::shared_ptr<Slot> slot, std::shared_ptr<Request> request);
  // The slot's connection could not be opened: it goes, and so does its place.
  void abandon(std::shared_ptr<Slot> slot);
  // Called on a slot's thread at its deadline: true when the slot was retired and its thread should end.
  bool expire(Slot* slot);
  // A connection of `generation` found that its file is no longer the one at
  // the path: the pool moves to the next generation (once, however many
  // connections notice) and closes the old file's idle connections.
  void file_moved(std::uint64_t generation);
  // A connection of `generation` was just opened: the first one tells which
  // file the generation's connections have open (or finds it gone already).
  void note_file(std::uint64_t generation, const Connection& connection);
  // Compares the file at the path with the one the current generation has open.
  void check_file();
  // A new connection for reading and writing, as the options open one.
  Result<Connection> connect() const;

  std::optional<Clock::time_point> next_deadline_locked(const Slot& slot) const;
  std::shared_ptr<Request> next_waiter_locked();
  std::shared_ptr<Request> grant_capacity_locked();
  void retire_locked(std::shared_ptr<Slot> slot);
  void sweep_retired_locked();
  // Opens a new slot for a waiter granted a place.
  void start_fresh(std::shared_ptr<Request> request);

  PoolOptions options;
  mutable std::mutex mutex;
  std::size_t open = 0;                          // slots open or being opened
  std::vector<std::shared_ptr<Slot>> idle;       // most recently used last
  std::vector<std::shared_ptr<Slot>> retired;    // stopping; dropped once their thread has finished
  std::deque<std::shared_ptr<Request>> waiters;  // in arrival order
  bool closing = false;
  std::unique_ptr<Reader[]> readers;  // options.read_connections of them; closed with the pool
  // Which file at the path the connections belong to: bumped each time one
  // finds that the path names another. A connection of an older generation
  // never serves again. Changed under `mutex`, read without it, by every read:
  // on a cache line of its own, away from the mutex that jobs write.
  alignas(64) std::atomic<std::uint64_t> file_generation{0};
  std::optional<FileIdentity> file_identity;  // the generation's file, once a connection has shown it; under `mutex`
  // When a read next compares the path with `file_identity` (steady clock
  // ticks): whichever read comes first after it does, for every connection.
  std::atomic<Clock::rep> next_file_check{0};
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

template <class F>
Status guarded(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(fmt::format("Database job failed: {}", e.what()));
  } catch (...) {
    return fail("Database job failed");
  }
}

// Tells the caller its job is over; its coroutine resumes on its own executor.
void finish(std::shared_ptr<Request> request) {
  auto work = std::move(request->work);
  request->finished.store(true, std::memory_order_release);
  request->done.try_send(boost::system::error_code{});
  request.reset();  // may be the last reference: the channel goes while its context is still held
  work.reset();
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

void PoolImpl::start(std::shared_ptr<Slot> slot, Setup setup, std::shared_ptr<Request> request) {
  // `slot` stays referenced here until post returns, so posting never races the slot's teardown.
  slot->post([this, slot, setup, request = std::move(request)](std::optional<Connection>& connection) mutable {
    serve(std::move(slot), setup, std::move(request), connection);
  });
}

void PoolImpl::serve(std::shared_ptr<Slot> slot, Setup setup, std::shared_ptr<Request> request,
                     std::optional<Connection>& connection) {
  if (setup == Setup::open) {
    // Read before opening: a connection of this generation is never to a file older than it.
    slot->generation = file_generation.load(std::memory_order_acquire);
    Status opened = guarded([&]() -> Status {
      RELAY_TRY(c, connect());
      connection.emplace(std::move(c));
      return {};
    });
    if (!opened) {
      request->status = std::move(opened);
      abandon(std::move(slot));
      finish(std::move(request));
      return;
    }
    note_file(slot->generation, *connection);
  } else {
    // Looked at before every job: a write to a file no longer at its path
    // would be lost, and SQLite refuses it anyway.
    const bool current = slot->generation == file_generation.load(std::memory_order_acquire);
    if (!current || (connection && connection->file_has_moved())) {
      if (current) file_moved(slot->generation);
      replace(std::move(slot), std::move(request));  // the job has not run: it goes along
      return;
    }
    if (options.test_before_acquire) {
      const Status tested = guarded([&]() -> Status {
        if (!connection) return fail("not open");
        return connection->ping();
      });
      if (!tested) {
        replace(std::move(slot), std::move(request));
        return;
      }
    }
  }
  request->status = guarded([&]() -> Status {
    request->job(*connection);  // a handed-out slot always holds an open connection
    return {};
  });
  request->job = nullptr;  // what the job holds goes before the caller resumes
  release(std::move(slot));
  finish(std::move(request));
}

std::optional<Clock::time_point> PoolImpl::next_deadline_locked(const Slot& slot) const {
  Clock::time_point deadline = slot.created() + options.max_lifetime;
  if (open > options.min_connections) deadline = std::min(deadline, slot.idle_since + options.idle_timeout);
  return deadline;
}

std::shared_ptr<Request> PoolImpl::next_waiter_locked() {
  if (waiters.empty()) return nullptr;
  auto waiter = std::move(waiters.front());
  waiters.pop_front();
  waiter->granted = true;
  return waiter;
}

std::shared_ptr<Request> PoolImpl::grant_capacity_locked() {
  if (waiters.empty() || open >= options.max_connections) return nullptr;
  ++open;
  return next_waiter_locked();
}

void PoolImpl::start_fresh(std::shared_ptr<Request> request) {
  if (request) start(std::make_shared<Slot>(this), Setup::open, std::move(request));
}

void PoolImpl::retire_locked(std::shared_ptr<Slot> slot) {
  slot->stop();
  retired.push_back(std::move(slot));
}

void PoolImpl::sweep_retired_locked() {
  // Joining a finished thread does not wait.
  std::erase_if(retired, [](const std::shared_ptr<Slot>& slot) { return slot->finished(); });
}

asio::awaitable<Status> PoolImpl::submit(std::shared_ptr<Request> request) {
  std::shared_ptr<Slot> slot;
  bool fresh = false;
  {
    std::lock_guard lock(mutex);
    sweep_retired_locked();
    if (waiters.empty() && !idle.empty()) {
      slot = std::move(idle.back());
      idle.pop_back();
      slot->set_deadline(std::nullopt);
      if (Clock::now() >= slot->created() + options.max_lifetime) {
        // Past its lifetime: replaced within the same place in the pool.
        retire_locked(std::move(slot));
        fresh = true;
      }
    } else if (waiters.empty() && open < options.max_connections) {
      ++open;
      fresh = true;
    } else {
      waiters.push_back(request);
    }
  }
  // Waiting for the job itself is not cancellable: once taken, it runs to its end.
  if (slot) {
    start(std::move(slot), Setup::test, request);
  } else if (fresh) {
    start_fresh(request);
  } else {
    auto woken = co_await util::before_deadline(request->done.async_receive(asio::deferred),
                                                Clock::now() + options.acquire_timeout);
    if (woken.finished && !std::get<0>(*woken.finished)) co_return Status{};
    const bool timed_out = woken.timed_out() && !woken.timer_error;
    bool granted = false;
    {
      std::lock_guard lock(mutex);
      granted = request->granted;
      if (!granted) std::erase(waiters, request);
    }
    if (!granted) {
      if (timed_out)
        co_return fail(fmt::format("Timed out after {} ms waiting for a free database connection",
                                   options.acquire_timeout.count()));
      co_return fail("Waiting for a database connection was cancelled");
    }
    // `done` is sent only after `finished` is set: a signal the race above swallowed was already counted here.
    // After a cancelled receive the channel refuses a value until the next
    // receive starts, so a job ending just now may have sent nothing: look
    // at `finished` every 5 ms instead of trusting one more receive (this
    // way is taken only by a wait that timed out as its job was taken).
    const auto executor = co_await asio::this_coro::executor;
    while (!request->finished.load(std::memory_order_acquire)) {
      asio::steady_timer pause(executor, std::chrono::milliseconds(5));
      co_await pause.async_wait(
          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    }
    co_return Status{};
  }
  // Once taken, the job runs to its end: waiting for it is not cancellable.
  co_await request->done.async_receive(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  co_return Status{};
}

void PoolImpl::release(std::shared_ptr<Slot> slot) {
  std::shared_ptr<Request> next;
  bool fresh = false;
  {
    std::lock_guard lock(mutex);
    sweep_retired_locked();
    const auto now = Clock::now();
    if (now >= slot->created() + options.max_lifetime ||
        slot->generation != file_generation.load(std::memory_order_relaxed)) {
      retire_locked(std::move(slot));
      --open;
      next = grant_capacity_locked();
      fresh = true;
    } else if (!(next = next_waiter_locked())) {
      slot->idle_since = now;
      slot->set_deadline(next_deadline_locked(*slot));
      idle.push_back(std::move(slot));
    }
  }
  if (fresh) {
    start_fresh(std::move(next));
  } else if (next) {
    start(std::move(slot), Setup::test, std::move(next));  // runs on this thread right after the current task
  }
}

void PoolImpl::replace(std::shared_ptr<Slot> slot, std::shared_ptr<Request> request) {
  {
    std::lock_guard lock(mutex);
    retire_locked(std::move(slot));
  }
  start_fresh(std::move(request));
}

void PoolImpl::abandon(std::shared_ptr<Slot> slot) {
  std::shared_ptr<Request> next;
  {
    std::lock_guard lock(mutex);
    retire_locked(std::move(slot));
    --open;
    next = grant_capacity_locked();
  }
  start_fresh(std::move(next));
}

bool PoolImpl::expire(Slot* slot) {
  std::shared_ptr<Request> next;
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
  start_fresh(std::move(next));
  return true;
}

void PoolImpl::file_moved(std::uint64_t generation) {
  std::vector<std::shared_ptr<Request>> granted;
  {
    std::lock_guard lock(mutex);
    if (closing || file_generation.load(std::memory_order_relaxed) != generation) return;  // noticed already
    file_generation.store(generation + 1, std::memory_order_release);
    file_identity.reset();
    // A slot in use goes when its job ends (`release`); these go now.
    for (auto& slot : idle) {
      retire_locked(std::move(slot));
      --open;
    }
    idle.clear();
    sweep_retired_locked();
    while (auto next = grant_capacity_locked()) granted.push_back(std::move(next));
  }
  RELAY_WARN(kTarget, "the database file was removed or replaced while open; opening the file at its path afresh",
             log::field("path", options.path.string()));
  // Free read connections close here; a taken one closes when its holder next takes a reader.
  for (std::size_t k = 0; k < options.read_connections; ++k) {
    Reader& reader = readers[k];
    if (reader.taken.load(std::memory_order_relaxed) || reader.taken.exchange(true, std::memory_order_acquire))
      continue;
    if (reader.connection && reader.generation <= generation) reader.connection.reset();
    reader.taken.store(false, std::memory_order_release);
  }
  for (auto& request : granted) start_fresh(std::move(request));
}

void PoolImpl::note_file(std::uint64_t generation, const Connection& connection) {
  {
    std::lock_guard lock(mutex);
    if (file_identity || file_generation.load(std::memory_order_relaxed) != generation) return;
  }
  // The path looked at first, then the connection's file against it: the
  // identity kept is that of the file the connection has open.
  const auto identity = identify_file(options.path);
  if (!identity || connection.file_has_moved()) {
    file_moved(generation);
    return;
  }
  std::lock_guard lock(mutex);
  if (!file_identity && file_generation.load(std::memory_order_relaxed) == generation) file_identity = identity;
}

void PoolImpl::check_file() {
  std::optional<FileIdentity> known;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex);
    if (closing || !file_identity) return;  // no connection of this generation has opened yet
    known = file_identity;
    generation = file_generation.load(std::memory_order_relaxed);
  }
  if (identify_file(options.path) != known) file_moved(generation);
}

Result<Connection> PoolImpl::connect() const {
  if (options.connect) return options.connect(options);
  return Connection::open(options.path, options.busy_timeout);
}

// The pool's own steps run as a coroutine of their own, spawned on the
// caller's executor: a caller cancelled mid-way then makes no co_await in here
// throw, so places, waiters and slots are always given back; cancellation
// shows as an error value instead.
asio::awaitable<Status> run_pooled(std::shared_ptr<PoolImpl> impl, std::move_only_function<void(Connection&)> job) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto request = std::make_shared<Request>(co_await asio::this_coro::executor, std::move(job));
  Status waited = co_await impl->submit(request);
  if (!waited) co_return waited;
  co_return std::move(request->status);
}

ReaderLease::~ReaderLease() {
  if (reader_ != nullptr) reader_->taken.store(false, std::memory_order_release);
}

Connection& ReaderLease::connection() const { return *reader_->connection; }

void ReaderLease::discard() { reader_->connection.reset(); }

}  // namespace detail

detail::ReaderLease Pool::lend_reader() const {
  // Each thread starts its search at a reader of its own, so threads seldom meet.
  static std::atomic<std::size_t> next_thread{0};
  thread_local const std::size_t thread_index = next_thread.fetch_add(1, std::memory_order_relaxed);
  const std::size_t count = impl_->options.read_connections;
  for (std::size_t k = 0; k < count; ++k) {
    detail::Reader& reader = impl_->readers[(thread_index + k) % count];
    if (reader.taken.load(std::memory_order_relaxed) || reader.taken.exchange(true, std::memory_order_acquire))
      continue;
    detail::ReaderLease lease(&reader);
    const auto now = Clock::now();
    // One look at the path per period for the whole pool, not one per read:
    // the hot path stays a clock compare.
    auto due = impl_->next_file_check.load(std::memory_order_relaxed);
    if (now.time_since_epoch().count() >= due &&
        impl_->next_file_check.compare_exchange_strong(
            due, (now + impl_->options.file_check_period).time_since_epoch().count(), std::memory_order_relaxed))
      impl_->check_file();
    const std::uint64_t generation = impl_->file_generation.load(std::memory_order_acquire);
    if (reader.connection && (reader.generation != generation || now >= reader.opened + impl_->options.max_lifetime))
      reader.connection.reset();
    if (!reader.connection) {
      auto opened = Connection::open_read_only(impl_->options.path);
      if (!opened) return {};
      reader.connection.emplace(std::move(*opened));
      reader.opened = now;
      reader.generation = generation;
      impl_->note_file(generation, *reader.connection);
      if (impl_->file_generation.load(std::memory_order_acquire) != generation) {
        reader.connection.reset();
        return {};
      }
    }
    return lease;
  }
  return {};
}

asio::awaitable<Result<Pool>> Pool::open(PoolOptions options) {
  auto impl = std::make_shared<detail::PoolImpl>(std::move(options));
  const auto executor = co_await asio::this_coro::executor;
  // The first job opens a connection, which then idles.
  Status opened =
      co_await asio::co_spawn(executor, detail::run_pooled(impl, [](Connection&) {}), asio::use_awaitable);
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
