#include "state/replay_cache.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <utility>
#include <map>
#include <vector>

#include <boost/container/flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "util/random.hpp"
#include "util/test_hook.hpp"

namespace relay::state {

namespace {

using Digest = std::array<std::uint8_t, 16>;

// A digest is uniformly random already: its first bytes are its hash.
struct DigestHash {
  std::size_t operator()(const Digest& digest) const noexcept {
    std::size_t hash;
    std::memcpy(&hash, digest.data(), sizeof hash);
    return hash;
  }
};

// |a - b| in unsigned arithmetic, exact for every pair of 64-bit values.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  const auto ua = static_cast<std::uint64_t>(a);
  const auto ub = static_cast<std::uint64_t>(b);
  return a >= b ? ua - ub : ub - ua;
}

// Below this many slots the table is left as it is.
constexpr std::size_t kSmallTable = 1024;

}  // namespace

struct ReplayCache::Table {
  std::array<unsigned char, crypto_generichash_KEYBYTES> secret;
  // The digests stored under each timestamp, oldest first.
  std::map<std::int64_t, std::vector<Digest>> by_time;
  // Seconds that have left the window but that a request under way carries:
  // set aside by a prune, back in by_time once the last such request ends. A
  // timestamp is in by_time or here, never in both.
  std::map<std::int64_t, std::vector<Digest>> kept_aside;
  // The timestamps of requests under way, with how many carry each.
  boost::container::flat_map<std::int64_t, std::size_t> pending;
  boost::unordered_flat_set<Digest, DigestHash> digests;

  Table() { util::random_bytes(secret); }

  Digest digest(const std::string& key) const {
    Digest out;
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                       secret.data(), secret.size());
    return out;
  }

  void drop(std::map<std::int64_t, std::vector<Digest>>::iterator second) {
    for (const auto& d : second->second) digests.erase(d);
    by_time.erase(second);
  }

  // Only the old end: a key stamped ahead of `now` stays acceptable until the
  // clock has passed it, whatever the clock of the caller that prunes.
  void prune(std::int64_t now, std::uint64_t window) {
    while (!by_time.empty()) {
      auto first = by_time.begin();
      if (first->first >= now || distance(now, first->first) <= window) break;
      if (pending.count(first->first) != 0) kept_aside.insert(by_time.extract(first));
      else drop(first);
    }
    // A table sized for a burst that has left the window would be held for good.
    if (digests.bucket_count() > kSmallTable && digests.size() < digests.bucket_count() / 8) digests.rehash(0);
  }

  void end(std::int64_t timestamp) {
    auto carried = pending.find(timestamp);
    if (carried == pending.end() || --carried->second > 0) return;
    pending.erase(carried);
    // The next prune judges it by its own time, as any other second.
    if (auto aside = kept_aside.find(timestamp); aside != kept_aside.end()) by_time.insert(kept_aside.extract(aside));
  }
};

ReplayCache::Pending::Pending(Pending&& other) noexcept : cache_(other.cache_), timestamp_(other.timestamp_) {
  other.cache_ = nullptr;
}

void ReplayCache::Pending::end() {
  if (cache_) std::exchange(cache_, nullptr)->end(timestamp_);
}

ReplayCache::ReplayCache(std::uint64_t window_secs)
    : window_secs_(window_secs), table_(std::make_unique<Table>()) {}

ReplayCache::~ReplayCache() = default;

ReplayCache::Pending ReplayCache::begin(std::int64_t timestamp) {
  std::lock_guard lock(mutex_);
  ++table_->pending[timestamp];
  return Pending(this, timestamp);
}

void ReplayCache::end(std::int64_t timestamp) {
  std::lock_guard lock(mutex_);
  table_->end(timestamp);
}

bool ReplayCache::insert_once(std::string key, std::int64_t timestamp, std::int64_t now) {
  const Digest digest = table_->digest(key);
  std::lock_guard lock(mutex_);
  table_->prune(now, window_secs_);
  if (!table_->digests.insert(digest).second) return false;
  // Stored even when outside the window around this `now`: a request under
  // way may carry its second, and until the next prune any caller may.
  if (auto aside = table_->kept_aside.find(timestamp); aside != table_->kept_aside.end())
    aside->second.push_back(digest);
  else
    table_->by_time[timestamp].push_back(digest);
  return true;
}

std::uint64_t replay_window_secs() {
  if (auto hook = util::test_hook_seconds("QUORVANE_RELAY_TEST_REPLAY_WINDOW_S"))
    return static_cast<std::uint64_t>(hook->count());
  return ReplayCache::kWindowSecs;
}

std::size_t ReplayCache::size() const {
  std::lock_guard lock(mutex_);
  return table_->digests.size();
}

}  // namespace relay::state
