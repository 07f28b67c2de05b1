#include "state/replay_cache.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "util/random.hpp"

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
  // The digests stored under each timestamp; kept timestamps form one
  // interval around now, so pruning takes from both ends.
  std::map<std::int64_t, std::vector<Digest>> by_time;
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

  void prune(std::int64_t now) {
    while (!by_time.empty() && by_time.begin()->first < now && distance(now, by_time.begin()->first) > kWindowSecs)
      drop(by_time.begin());
    while (!by_time.empty()) {
      auto last = std::prev(by_time.end());
      if (last->first <= now || distance(last->first, now) <= kWindowSecs) break;
      drop(last);
    }
    // A table sized for a burst that has left the window would be held for good.
    if (digests.bucket_count() > kSmallTable && digests.size() < digests.bucket_count() / 8) digests.rehash(0);
  }
};

ReplayCache::ReplayCache() : table_(std::make_unique<Table>()) {}

ReplayCache::~ReplayCache() = default;

bool ReplayCache::insert_once(std::string key, std::int64_t timestamp, std::int64_t now) {
  const Digest digest = table_->digest(key);
  std::lock_guard lock(mutex_);
  table_->prune(now);
  if (!table_->digests.insert(digest).second) return false;
  // Stored even when outside the window around this `now`: a later call with
  // another `now` may still hold it inside.
  table_->by_time[timestamp].push_back(digest);
  return true;
}

std::size_t ReplayCache::size() const {
  std::lock_guard lock(mutex_);
  return table_->digests.size();
}

}  // namespace relay::state
