#include "db/pool.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace relay::db {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_sync;
using testing::sleep_for;

// Waits (on a worker thread) until `ready` holds, at most 10 s.
template <class Pred>
bool wait_until(std::mutex& m, std::condition_variable& cv, Pred ready) {
  std::unique_lock lock(m);
  return cv.wait_for(lock, 10s, ready);
}

// Polls `ready` from a coroutine, at most 10 s.
template <class Pred>
asio::awaitable<bool> poll_until(Pred ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) co_return true;
    co_await sleep_for(10ms);
  }
  co_return false;
}

// Whether this connection has the temporary table a previous job made; temp tables live per connection.
Result<bool> has_marker(Connection& c) {
  RELAY_TRY(stmt, c.prepare("SELECT count(*) FROM temp.sqlite_master WHERE name = 'marker'"));
  RELAY_CHECK(stmt.step());
  RELAY_TRY(n, stmt.column_int(0));
  return n == 1;
}

// A job that takes a connection of the pool (the only one, in the tests that
// use it) and holds it until `give_back`.
class HeldConnection {
 public:
  // Starts the job beside the calling coroutine and waits until it holds the connection.
  asio::awaitable<void> take(Pool& pool) {
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [this, &pool]() -> asio::awaitable<void> {
          auto r = co_await pool.run([this](Connection&) -> Status {
            holding_ = true;
            for (int i = 0; i < 1000 && !release_; ++i) std::this_thread::sleep_for(10ms);
            return {};
          });
          EXPECT_TRUE(r) << r.error().report();
          done_ = true;
        },
        asio::detached);
    EXPECT_TRUE(co_await poll_until([this] { return holding_.load(); }));
  }

  // Lets the job end and waits until it has given the connection back.
  asio::awaitable<void> give_back() {
    release_ = true;
    EXPECT_TRUE(co_await poll_until([this] { return done_.load(); }));
  }

 private:
  std::atomic<bool> holding_ = false, release_ = false, done_ = false;
};

class PoolTest : public ::testing::Test {
 protected:
  PoolOptions options() {
    PoolOptions o;
    o.path = dir_.path() / "pool.db";
    return o;
  }
  Pool open(PoolOptions o) {
    auto pool = run_sync(Pool::open(std::move(o)));
    EXPECT_TRUE(pool) << pool.error().report();
    return std::move(*pool);
  }
  // `open`, over a database holding the empty table `t`.
  Pool open_with_table(PoolOptions o) {
    auto pool = open(std::move(o));
    auto made = run_sync(pool.run([](Connection& c) { return c.exec("CREATE TABLE t (x)"); }));
    if (!made) throw std::runtime_error(made.error().report());
    return pool;
  }
  // A connection of its own to the file, as another process would have; with
  // `lock`, inside an exclusive transaction.
  static Connection other_connection(const PoolOptions& o, bool lock) {
    auto other = Connection::open(o.path, 0ms);
    if (!other) throw std::runtime_error(other.error().report());
    if (lock) {
      auto begun = other->exec("BEGIN EXCLUSIVE");
      if (!begun) throw std::runtime_error(begun.error().report());
    }
    return std::move(*other);
  }
  testing::TempDir dir_;
};

TEST_F(PoolTest, OpensTheFileAndKeepsOneIdleConnection) {
  auto pool = open(options());
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "pool.db"));
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.idle_count(), 1u);
  auto answer = run_sync(pool.run([](Connection& c) -> Result<std::int64_t> {
    RELAY_TRY(stmt, c.prepare("SELECT 6 * 7"));
    RELAY_CHECK(stmt.step());
    return stmt.column_int(0);
  }));
  EXPECT_EQ(answer.value(), 42);
}

TEST_F(PoolTest, OpenFailsWhenTheFileCannotBeOpened) {
  auto o = options();
  o.path = dir_.path() / "missing" / "pool.db";
  auto pool = run_sync(Pool::open(o));
  ASSERT_FALSE(pool);
  EXPECT_TRUE(pool.error().message().starts_with("Cannot open database file")) << pool.error().report();
}

TEST_F(PoolTest, RunsAtMostMaxConnectionsJobsAtOnce) {
  auto pool = open(options());  // max 5
  std::mutex m;
  std::condition_variable cv;
  int running = 0, most = 0;
  std::atomic<int> done = 0;
  auto job = [&](Connection& c) -> Status {
    {
      std::lock_guard lock(m);
      most = std::max(most, ++running);
      cv.notify_all();
    }
    // Hold the connection until five jobs run together (or give up after 10 s).
    wait_until(m, cv, [&] { return most >= 5; });
    std::this_thread::sleep_for(50ms);
    RELAY_CHECK(c.ping());
    std::lock_guard lock(m);
    --running;
    return {};
  };
  run_sync(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 6; ++i) {
          asio::co_spawn(
              ex,
              [&]() -> asio::awaitable<void> {
                auto r = co_await pool.run(job);
                EXPECT_TRUE(r) << r.error().report();
                ++done;
              },
              asio::detached);
        }
        EXPECT_TRUE(co_await poll_until([&] { return done == 6; }));
      }(),
      2);
  EXPECT_EQ(most, 5);
  EXPECT_LE(pool.size(), 5u);
}

TEST_F(PoolTest, WaitingForAConnectionTimesOut) {
  auto o = options();
  o.max_connections = 1;
  o.acquire_timeout = 100ms;
  auto pool = open(o);
  HeldConnection held;
  run_sync([&]() -> asio::awaitable<void> {
    co_await held.take(pool);
    auto second = co_await pool.run([](Connection&) -> Status { return {}; });
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_EQ(second.error().message(), "Timed out after 100 ms waiting for a free database connection");
    }
    co_await held.give_back();
    // The connection is free again.
    auto third = co_await pool.run([](Connection& c) { return c.ping(); });
    EXPECT_TRUE(third);
  }());
}

TEST_F(PoolTest, ServesWaitersInArrivalOrder) {
  auto o = options();
  o.max_connections = 1;
  auto pool = open(o);
  HeldConnection held;
  std::mutex m;
  std::string order;
  int done = 0;
  run_sync([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    co_await held.take(pool);
    for (char name : std::string("BCDE")) {
      asio::co_spawn(
          ex,
          [&, name]() -> asio::awaitable<void> {
            auto r = co_await pool.run([&, name](Connection&) -> Status {
              std::lock_guard lock(m);
              order.push_back(name);
              return {};
            });
            EXPECT_TRUE(r);
            ++done;
          },
          asio::detached);
    }
    co_await sleep_for(50ms);  // all four are queued by now
    co_await held.give_back();
    EXPECT_TRUE(co_await poll_until([&] { return done == 4; }));
  }());
  EXPECT_EQ(order, "BCDE");
}

TEST_F(PoolTest, TheConnectionIsHandedOnBeforeTheCallerResumes) {
  auto o = options();
  o.max_connections = 1;
  auto pool = open(o);
  std::mutex m;
  std::condition_variable cv;
  bool first_started = false, let_first_go = false, second_ran = false;
  std::atomic<bool> first_resumed = false, second_done = false;
  run_sync([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto r = co_await pool.run([&](Connection&) -> Status {
            std::unique_lock lock(m);
            first_started = true;
            cv.notify_all();
            cv.wait_for(lock, 10s, [&] { return let_first_go; });
            return {};
          });
          EXPECT_TRUE(r);
          first_resumed = true;
        },
        asio::detached);
    EXPECT_TRUE(co_await poll_until([&] {
      std::lock_guard lock(m);
      return first_started;
    }));
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto r = co_await pool.run([&](Connection& c) -> Status {
            RELAY_CHECK(c.ping());
            std::lock_guard lock(m);
            second_ran = true;
            cv.notify_all();
            return {};
          });
          EXPECT_TRUE(r) << r.error().report();
          second_done = true;
        },
        asio::detached);
    co_await sleep_for(50ms);  // the second caller waits in line by now

    // This is the only I/O thread: while it is held here the first caller cannot resume.
    bool ran_meanwhile = false;
    {
      std::unique_lock lock(m);
      let_first_go = true;
      cv.notify_all();
      ran_meanwhile = cv.wait_for(lock, 10s, [&] { return second_ran; });
    }
    EXPECT_TRUE(ran_meanwhile);
    EXPECT_FALSE(first_resumed);
    EXPECT_TRUE(co_await poll_until([&] { return first_resumed && second_done; }));
  }());
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.idle_count(), 1u);
}

TEST_F(PoolTest, AConnectionThatFailsItsTestIsReplacedBeforeTheJob) {
  struct Case {
    bool test_before_acquire;
    bool job_succeeds;
  };
  for (const Case tc : {Case{true, true}, Case{false, false}}) {
    auto o = options();
    o.max_connections = 1;
    o.test_before_acquire = tc.test_before_acquire;
    auto pool = open(o);
    run_sync([&]() -> asio::awaitable<void> {
      auto made = co_await pool.run([](Connection& c) { return c.exec("CREATE TEMP TABLE marker (x)"); });
      EXPECT_TRUE(made);
      // Taking the connection out of its place leaves a dead handle behind.
      auto broken = co_await pool.run([](Connection& c) -> Status {
        Connection gone = std::move(c);
        return {};
      });
      EXPECT_TRUE(broken);
      auto next = co_await pool.run(has_marker);
      EXPECT_EQ(next.has_value(), tc.job_succeeds) << tc.test_before_acquire;
      if (next) {
        EXPECT_FALSE(*next);  // a fresh connection: the temporary table went with the old one
      }
    }());
    EXPECT_EQ(pool.size(), 1u);
  }
}

TEST_F(PoolTest, CancelledCallersGiveEverythingBack) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto o = options();
  o.max_connections = 1;
  auto pool = open(o);
  HeldConnection held;
  run_sync([&]() -> asio::awaitable<void> {
    co_await held.take(pool);

    // Given up while waiting for the connection.
    auto waited = co_await (pool.run([](Connection&) -> Status { return {}; }) || sleep_for(50ms));
    EXPECT_EQ(waited.index(), 1u);
    co_await held.give_back();

    // Given up while the job runs: the job still finishes and the connection comes back.
    std::atomic<bool> ran = false;
    auto raced = co_await (pool.run([&](Connection&) -> Status {
                             std::this_thread::sleep_for(100ms);
                             ran = true;
                             return {};
                           }) ||
                           sleep_for(10ms));
    EXPECT_TRUE(ran);
    (void)raced;
    auto after = co_await pool.run([](Connection& c) { return c.ping(); });
    EXPECT_TRUE(after) << after.error().report();
  }());
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.idle_count(), 1u);
}

TEST_F(PoolTest, ClosesIdleConnections) {
  auto o = options();
  o.idle_timeout = 100ms;
  auto pool = open(o);
  EXPECT_EQ(pool.size(), 1u);
  run_sync([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await poll_until([&] { return pool.size() == 0; }));
    auto r = co_await pool.run([](Connection& c) { return c.ping(); });
    EXPECT_TRUE(r);
  }());
}

TEST_F(PoolTest, KeepsMinimumConnectionsOpen) {
  auto o = options();
  o.idle_timeout = 50ms;
  o.min_connections = 1;
  auto pool = open(o);
  run_sync(sleep_for(300ms));
  EXPECT_EQ(pool.size(), 1u);
}

TEST_F(PoolTest, ReplacesConnectionsAfterTheirLifetime) {
  auto o = options();
  o.max_lifetime = 300ms;
  auto pool = open(o);
  run_sync([&]() -> asio::awaitable<void> {
    auto made = co_await pool.run([](Connection& c) { return c.exec("CREATE TEMP TABLE marker (x)"); });
    EXPECT_TRUE(made);
    auto same = co_await pool.run(has_marker);
    EXPECT_TRUE(same.value());  // reused while young
    co_await sleep_for(400ms);
    auto replaced = co_await pool.run(has_marker);
    EXPECT_FALSE(replaced.value());
  }());
}

TEST_F(PoolTest, StatementWaitsForALockUpToTheBusyTimeout) {
  auto o = options();
  o.busy_timeout = 100ms;
  auto pool = open_with_table(o);
  auto other = other_connection(o, true);
  auto locked = run_sync(pool.run([](Connection& c) { return c.exec("INSERT INTO t VALUES (1)"); }));
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().message().find("database is locked"), std::string::npos) << locked.error().report();

  // A lock released within the timeout is waited for.
  auto o2 = options();
  o2.busy_timeout = 10s;
  auto patient = open(o2);
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    (void)other.exec("COMMIT");
  });
  auto written = run_sync(patient.run([](Connection& c) { return c.exec("INSERT INTO t VALUES (1)"); }));
  releaser.join();
  EXPECT_TRUE(written) << written.error().report();
}

TEST_F(PoolTest, AJobThatThrowsIsAnError) {
  auto pool = open(options());
  auto r = run_sync(pool.run([](Connection&) -> Status { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Database job failed: boom");
  EXPECT_TRUE(run_sync(pool.run([](Connection& c) { return c.ping(); })));
}

// ---- reads on the caller's thread

Result<std::int64_t> count_rows(Connection& c) {
  RELAY_TRY(stmt, c.prepare_cached("SELECT count(*) FROM t"));
  RELAY_CHECK(stmt.step());
  return stmt.column_int(0);
}

TEST_F(PoolTest, ReadRunsOnTheCallersThreadAndSeesEveryCommit) {
  auto pool = open_with_table(options());
  auto other = other_connection(options(), false);
  run_sync([&]() -> asio::awaitable<void> {
    for (std::int64_t rows = 0; rows < 3; ++rows) {
      const auto caller = std::this_thread::get_id();
      std::thread::id ran_on;
      auto counted = co_await pool.read([&](Connection& c) {
        ran_on = std::this_thread::get_id();
        return count_rows(c);
      });
      EXPECT_EQ(counted.value(), rows);
      EXPECT_EQ(ran_on, caller);
      // Written by another connection between two reads of the same statement.
      EXPECT_TRUE(other.exec("INSERT INTO t VALUES (1)"));
    }
  }());
  EXPECT_EQ(pool.size(), 1u);
}

TEST_F(PoolTest, ReadNeverWaitsForALockOnTheCallersThread) {
  auto o = options();
  o.busy_timeout = 20s;
  auto pool = open_with_table(o);
  auto other = other_connection(o, true);
  ASSERT_TRUE(other.exec("INSERT INTO t VALUES (1)"));
  // One thread serves both the read and the task that ends the lock: the
  // read must leave the thread free while it waits, on the pool, for the lock.
  run_sync([&]() -> asio::awaitable<void> {
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          co_await sleep_for(100ms);
          EXPECT_TRUE(other.exec("COMMIT"));
        },
        asio::detached);
    auto counted = co_await pool.read(count_rows);
    EXPECT_EQ(counted.value(), 1);
  }());
}

TEST_F(PoolTest, AReadThatFallsBackKeepsThePoolsLimits) {
  auto o = options();
  o.max_connections = 1;
  o.acquire_timeout = 100ms;
  auto pool = open_with_table(o);
  auto other = other_connection(o, true);
  HeldConnection held;
  run_sync([&]() -> asio::awaitable<void> {
    co_await held.take(pool);
    // The lock sends the read to the pool, whose only connection is taken.
    auto counted = co_await pool.read(count_rows);
    EXPECT_FALSE(counted);
    if (!counted) {
      EXPECT_EQ(counted.error().message(), "Timed out after 100 ms waiting for a free database connection");
    }
    co_await held.give_back();
  }());
  ASSERT_TRUE(other.exec("COMMIT"));
  EXPECT_EQ(run_sync(pool.read(count_rows)).value(), 0);
}

TEST_F(PoolTest, AReadThatFailsOnTheCallersThreadIsAnsweredByThePool) {
  auto pool = open(options());
  // The read connections cannot write: the job's answer is the pool's.
  int runs = 0;
  auto written = run_sync(pool.read([&](Connection& c) -> Result<std::int64_t> {
    ++runs;
    RELAY_CHECK(c.exec("CREATE TABLE IF NOT EXISTS w (x)"));
    return 7;
  }));
  EXPECT_EQ(written.value(), 7);
  EXPECT_EQ(runs, 2);
  auto missing = run_sync(pool.read([](Connection& c) -> Result<std::int64_t> {
    RELAY_TRY(stmt, c.prepare("SELECT x FROM nowhere"));
    return 0;
  }));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no such table: nowhere"), std::string::npos);
}

// The value of the one row of `t` (a text).
Result<std::string> only_row(Connection& c) {
  RELAY_TRY(stmt, c.prepare("SELECT x FROM t"));
  RELAY_CHECK(stmt.step());
  return stmt.column_text(0);
}

// How many descriptors of this process name `path` after it was unlinked.
int descriptors_of_removed(const std::filesystem::path& path) {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec).string() == path.string() + " (deleted)") ++n;
  }
  return n;
}

TEST_F(PoolTest, AFileRenamedOverThePathIsServedInPlaceOfTheOldOneWhichIsClosed) {
  auto pool = open(options());
  ASSERT_TRUE(run_sync(pool.run([](Connection& c) { return c.exec("CREATE TABLE t (x); INSERT INTO t VALUES ('old')"); })));
  EXPECT_EQ(run_sync(pool.read(only_row)).value(), "old");

  // Another program writes a whole new database beside it and renames it over the path.
  const auto next = dir_.path() / "next.db";
  {
    auto other = Connection::open(next, 0ms);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("CREATE TABLE t (x); INSERT INTO t VALUES ('new')"));
  }
  std::filesystem::rename(next, options().path);

  // A pooled job looks before it runs; reads look within a second.
  EXPECT_EQ(run_sync(pool.run(only_row)).value(), "new");
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(run_sync(pool.read(only_row)).value(), "new");

  // Nothing keeps the old file open.
  int open_old = -1;
  for (int i = 0; i < 200 && open_old != 0; ++i) {
    open_old = descriptors_of_removed(options().path);
    if (open_old != 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(open_old, 0);
}

}  // namespace
}  // namespace relay::db
