#include "state/replay_cache.hpp"

#include <utility>

namespace relay::state {

namespace {

// |a - b| in unsigned arithmetic, exact for every pair of 64-bit values.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  const auto ua = static_cast<std::uint64_t>(a);
  const auto ub = static_cast<std::uint64_t>(b);
  return a >= b ? ua - ub : ub - ua;
}

}  // namespace

void ReplayCache::prune(std::int64_t now) {
  // Kept timestamps form one interval around now: everything outside it sits at the ends.
  while (!by_time_.empty() && by_time_.begin()->first < now &&
         distance(now, by_time_.begin()->first) > kWindowSecs) {
    keys_.erase(by_time_.begin()->second);
    by_time_.erase(by_time_.begin());
  }
  while (!by_time_.empty()) {
    auto last = std::prev(by_time_.end());
    if (last->first <= now || distance(last->first, now) <= kWindowSecs) break;
    keys_.erase(last->second);
    by_time_.erase(last);
  }
}

bool ReplayCache::insert_once(std::string key, std::int64_t timestamp, std::int64_t now) {
  std::lock_guard lock(mutex_);
  prune(now);
  if (keys_.contains(key)) return false;
  // Stored even when outside the window around this `now`: a later call with
  // another `now` may still hold it inside.
  auto it = by_time_.emplace(timestamp, std::move(key));
  keys_.insert(it->second);
  return true;
}

std::size_t ReplayCache::size() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

}  // namespace relay::state
