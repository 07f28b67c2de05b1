#pragma once
// Keys of accepted signed requests, so each is accepted only once. An entry
// is kept while its timestamp lies within 300 seconds of the caller's "now",
// in either direction; nothing is persisted.
//
// A key is kept as its 16-byte keyed BLAKE2b digest, under a secret drawn for
// each cache: an entry then costs a few dozen bytes whatever the key's length,
// and two keys pass for one only by a chance of about 2^-128 per pair, which
// nobody outside can aim at. What the cache holds follows what it keeps: the
// digests of one timestamp lie in one array, freed when that second leaves the
// window, and the table of digests shrinks once it is mostly empty.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace relay::state {

class ReplayCache {
 public:
  // How far (seconds) a timestamp may lie from now, either way, and still be kept.
  static constexpr std::uint64_t kWindowSecs = 300;

  ReplayCache();
  ~ReplayCache();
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
  struct Table;

  mutable std::mutex mutex_;
  std::unique_ptr<Table> table_;  // guarded by mutex_
};

}  // namespace relay::state
