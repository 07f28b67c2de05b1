#pragma once
// Keys of accepted signed requests, so each is accepted only once for as long
// as it could be accepted at all; nothing is persisted.
//
// A request may present a key while its timestamp lies within the window
// (300 s) of the time it is checked at, and its body may take far longer than
// the window to arrive. So a key is forgotten only when both hold:
//  - its timestamp lies more than the window before the current time of a
//    prune (keys stamped ahead are never dropped: they stay acceptable until
//    the clock has passed them by the window);
//  - no request still under way carries that timestamp. A request announces
//    its timestamp (begin) before it reads the clock for its window check, and
//    holds it until its key is stored, so a prune that runs meanwhile keeps
//    that second's keys aside for it whatever the order in which requests end.
// A request under way thus holds the keys of its own second only: a 20-minute
// upload costs the keys signed in that one second, not 20 minutes of keys.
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
  // How far (seconds) a timestamp may lie from now, either way, and still be accepted.
  static constexpr std::uint64_t kWindowSecs = 300;

  // A request under way, from before its window check until its key is
  // stored or it is refused: while it lives, the keys stamped with its
  // timestamp are kept. Move-only; must not outlive its cache.
  class Pending {
   public:
    Pending(Pending&& other) noexcept;
    Pending& operator=(Pending&&) = delete;
    ~Pending() { end(); }

    // Ends it now, once its key is stored; later calls and the destructor do nothing.
    void end();

   private:
    friend class ReplayCache;
    Pending(ReplayCache* cache, std::int64_t timestamp) : cache_(cache), timestamp_(timestamp) {}
    ReplayCache* cache_;
    std::int64_t timestamp_;
  };

  explicit ReplayCache(std::uint64_t window_secs = kWindowSecs);
  ~ReplayCache();
  ReplayCache(const ReplayCache&) = delete;
  ReplayCache& operator=(const ReplayCache&) = delete;

  std::uint64_t window_secs() const { return window_secs_; }

  // Announces a request stamped `timestamp`; call it before reading the
  // clock for the request's window check.
  Pending begin(std::int64_t timestamp);

  // First drops every entry stamped more than the window before `now` (the
  // current time), but for the timestamps of requests under way; then stores
  // `key` with `timestamp` and answers true, or answers false when the key is
  // already there (its stored timestamp unchanged). Times are Unix seconds;
  // any pair of 64-bit values is handled without overflow. Thread-safe: one
  // critical section.
  bool insert_once(std::string key, std::int64_t timestamp, std::int64_t now);

  // The number of stored keys (as of the last prune).
  std::size_t size() const;

 private:
  struct Table;

  void end(std::int64_t timestamp);

  const std::uint64_t window_secs_;
  mutable std::mutex mutex_;
  std::unique_ptr<Table> table_;  // guarded by mutex_
};

// The window of a running server: kWindowSecs, or in test builds the seconds
// that QUORVANE_RELAY_TEST_REPLAY_WINDOW_S names.
std::uint64_t replay_window_secs();

}  // namespace relay::state
