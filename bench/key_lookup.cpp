// The key lookup that every signed request makes, three ways on the same
// state database: through the key store, awaited one after another by a
// coroutine on an I/O thread as the authentication layer awaits it; as one
// prepared statement on the calling thread's own connection; and that
// statement preceded by `PRAGMA data_version` (what a cache would need to
// notice another process's change at once). Per lookup: wall time, CPU time
// of this process and the times its threads blocked.
//
// Arguments are accepted and ignored (make bench passes some).

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "auth/key_store.hpp"
#include "auth/keys.hpp"
#include "load/process_stats.hpp"
#include "load/run_on.hpp"
#include "load/signer.hpp"
#include "load/temp_home.hpp"

namespace {

namespace asio = boost::asio;
using namespace relay;
using Clock = std::chrono::steady_clock;

constexpr int kLookups = 20000;

struct PerLookup {
  double wall_us, cpu_us, wakeups;
};

PerLookup measure(const std::function<bool()>& lookup) {
  lookup();  // warm: the first one opens or prepares
  const auto before = bench::sample_process(0);
  const auto start = Clock::now();
  int misses = 0;
  for (int i = 0; i < kLookups; ++i) misses += lookup() ? 0 : 1;
  const double wall = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  const auto use = bench::sample_process(0) - before;
  if (misses) std::fprintf(stderr, "%d lookups found no key\n", misses);
  return {wall / kLookups, use.cpu_ms * 1e3 / kLookups, static_cast<double>(use.wakeups) / kLookups};
}

// The same for one call that makes all kLookups lookups and answers how many found the key.
PerLookup measure_batch(const std::function<int()>& lookups) {
  (void)lookups();  // warm
  const auto before = bench::sample_process(0);
  const auto start = Clock::now();
  const int found = lookups();
  const double wall = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  const auto use = bench::sample_process(0) - before;
  if (found != kLookups) std::fprintf(stderr, "%d lookups found no key\n", kLookups - found);
  return {wall / kLookups, use.cpu_ms * 1e3 / kLookups, static_cast<double>(use.wakeups) / kLookups};
}

void print(const char* name, const PerLookup& p) {
  std::printf("  %-44s %7.1f us wall %7.1f us CPU %6.2f wake-ups\n", name, p.wall_us, p.cpu_us, p.wakeups);
}

// One connection of this thread's own, with the lookup prepared once.
class DirectLookup {
 public:
  DirectLookup(const std::filesystem::path& db, std::string hash) : hash_(std::move(hash)) {
    sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_prepare_v2(db_,
                       "SELECT public_key FROM authorized_key_bindings WHERE api_key_hash = ?1 "
                       "AND revoked_at IS NULL ORDER BY created_at DESC LIMIT 1",
                       -1, &find_, nullptr);
    sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &version_, nullptr);
  }
  ~DirectLookup() {
    sqlite3_finalize(find_);
    sqlite3_finalize(version_);
    sqlite3_close(db_);
  }
  bool ok() const { return find_ != nullptr && version_ != nullptr; }

  bool find() {
    sqlite3_bind_text(find_, 1, hash_.data(), static_cast<int>(hash_.size()), SQLITE_STATIC);
    const bool found = sqlite3_step(find_) == SQLITE_ROW && sqlite3_column_bytes(find_, 0) == 32;
    sqlite3_reset(find_);
    return found;
  }
  std::int64_t data_version() {
    std::int64_t v = sqlite3_step(version_) == SQLITE_ROW ? sqlite3_column_int64(version_, 0) : -1;
    sqlite3_reset(version_);
    return v;
  }

 private:
  std::string hash_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* find_ = nullptr;
  sqlite3_stmt* version_ = nullptr;
};

}  // namespace

int main() {
  auto home = bench::TempHome::create();
  if (!home) return 1;
  auto signer = bench::Signer::create_bound(home->state_db());
  if (!signer) {
    std::fprintf(stderr, "Error: %s\n", signer.error().report().c_str());
    return 1;
  }

  // The key store as the server runs it: awaited from a coroutine on an I/O thread.
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  std::jthread runner([&io] { io.run(); });
  auto store = bench::run_on(io, auth::KeyStore::open(home->state_db()));
  if (!store) {
    std::fprintf(stderr, "Error: %s\n", store.error().report().c_str());
    return 1;
  }
  const std::string api_key = signer->api_key();
  // All lookups of a round in one coroutine on the I/O thread, so that only
  // the store's own hand-offs (if any) show, not this thread's wait for the round.
  auto through_store = [&](int count) -> int {
    return bench::run_on(io, [](const auth::KeyStore& s, const std::string& key, int n) -> asio::awaitable<int> {
      int found = 0;
      for (int i = 0; i < n; ++i) {
        auto key_found = co_await s.find_active_public_key(key);
        found += key_found && key_found->has_value() ? 1 : 0;
      }
      co_return found;
    }(*store, api_key, count));
  };
  std::printf("key lookup, %d times on one binding:\n", kLookups);
  print("key store, awaited on an I/O thread", measure_batch([&] { return through_store(kLookups); }));

  DirectLookup direct(home->state_db(), auth::hash_api_key(api_key));
  if (!direct.ok()) {
    std::fprintf(stderr, "cannot prepare the direct lookup\n");
    return 1;
  }
  print("prepared statement on this thread", measure([&] { return direct.find(); }));
  print("PRAGMA data_version + prepared statement",
        measure([&] { return direct.data_version() >= 0 && direct.find(); }));
  print("PRAGMA data_version alone", measure([&] { return direct.data_version() >= 0; }));
  guard.reset();
  return 0;
}
