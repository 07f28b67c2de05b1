#pragma once
// Keys of accepted signed requests, so each is accepted only once. An entry
// is kept while its timestamp lies within 300 seconds of the caller's "now",
// in either direction; nothing is persisted.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace relay::state {

class ReplayCache {
 public:
  // How far (seconds) a timestamp may lie from now, either way, and still be kept.
  static constexpr std::uint64_t kWindowSecs = 300;

  ReplayCache() = default;
  ReplayCache(const ReplayCache&) = delete;
  ReplayCache& operator=(const ReplayCache&) = delete;

  // First drops every entry more than 300 s from `now`; then stores `key` with
  // `timestamp` and answers true, or answers false when the key is already
  // there (its stored timestamp unchanged). Times are Unix seconds; any pair
  // of 64-bit values is handled without overflow. Thread-safe: one critical section.
  bool insert_once(std::string key, std::int64_t timestamp, std::int64_t now);

  // The number of stored keys (as of the last prune).
  std::size_t size() const;

 private:
  void prune(std::int64_t now);

  mutable std::mutex mutex_;
  // Entries in timestamp order, so pruning takes from both ends; each key text lives here.
  std::multimap<std::int64_t, std::string> by_time_;
  // Views of the keys in by_time_, whose nodes never move.
  std::unordered_set<std::string_view> keys_;
};

}  // namespace relay::state
