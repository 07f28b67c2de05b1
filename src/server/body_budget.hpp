#pragma once
// What the request bodies held in memory take, all connections together. A
// body takes its share before its bytes are read (its announced length, or
// the room a chunked body grows into) and gives it back when its request is
// done with it, however that ends. The last part of the budget is kept for
// small bodies (at most kSmallBody bytes), so that while large bodies hold
// the rest, small signed requests (a short write, a sink registration, a
// prompt) still get in.
//
// A body that cannot have its share makes room: the body being read that
// would take longest to complete at its own pace so far gives way to it (its
// share is given back at once and its read is cut, as a body cut by its pace
// is), provided that it has been read for kJudgedAfter at least and would
// not complete within kFinishesSoon, or has been silent that long (then it
// has at least that long to go); then the next such one, until there is room.
// One that finds none to give way yet, while a body that looks slow is still
// too new to be judged, may wait until it is (next_chance). A body with none to give way is
// refused. So bodies paced to last for hours cannot keep a body that arrives
// at full speed out, while bodies that are arriving briskly are never cut for
// another.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/intrusive/list.hpp>

namespace relay::server {

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
  struct Reader;

 public:
  using Clock = std::chrono::steady_clock;

  // Small in fact: a short write, a registration, a prompt.
  static constexpr std::uint64_t kSmallBody = 64 << 10;
  // A body being read that would complete within this, at its pace so far, never gives way to another.
  static constexpr std::chrono::seconds kFinishesSoon{10};
  // Nor one that has been read for less than this: its pace is not known yet
  // (a body sent at full speed may not have its first bytes read yet).
  static constexpr std::chrono::milliseconds kJudgedAfter{250};

  // `total` bytes in all, of which the last `small_room` only small bodies may take.
  BodyBudget(std::uint64_t total, std::uint64_t small_room);
  ~BodyBudget();

  // The process's budget, made at first use: default_total of the machine's
  // memory (a test build's QUORVANE_RELAY_TEST_BODY_BUDGET_BYTES in its
  // place), with an eighth of it kept for small bodies.
  static std::shared_ptr<BodyBudget> for_process();
  // The memory_share of `physical_memory`.
  static std::uint64_t default_total(std::optional<std::uint64_t> physical_memory);

  std::uint64_t total() const { return total_; }
  // What the shares hold now.
  std::uint64_t held() const;

  // One body's part of a budget, given back when it is dropped. Used by one
  // thread at a time; the budget may take its bytes back from another while
  // its body is being read (it gave way).
  class Share {
   public:
    Share() = default;
    explicit Share(std::shared_ptr<BodyBudget> budget);
    Share(Share&& other) noexcept = default;
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { release(); }

    // Makes the share `bytes` (it never shrinks), making room as the header
    // says when the budget has none; false, the share as it was, when no
    // room could be made or the body has given way.
    bool grow_to(std::uint64_t bytes);
    std::uint64_t bytes() const;

    // Its body's bytes are read from now on: until read_done() it may be made
    // to give way to another body, and then `cut` is called (from another
    // thread, under the budget's lock: it must only hand the cut to the body's
    // own executor).
    void reading(std::function<void()> cut);
    // `received` bytes of the body have arrived so far.
    void arrived(std::uint64_t received);
    // The read ended; false when the body gave way meanwhile (its share is gone).
    bool read_done();

    // When a body being read now that looks as if it would give way will
    // have been read for kJudgedAfter, if there is one: a share that could
    // not grow may try again then.
    std::optional<Clock::time_point> next_chance() const;

    // Gives everything back now.
    void release();

   private:
    std::shared_ptr<BodyBudget> budget_;
    std::unique_ptr<Reader> reader_;
  };

  Share share() { return Share(shared_from_this()); }

 private:
  struct Reader {
    boost::intrusive::list_member_hook<> hook;  // while its body is read
    std::uint64_t bytes = 0;
    std::uint64_t received = 0;
    Clock::time_point began{};
    Clock::time_point last{};  // when bytes last arrived
    std::function<void()> cut;
    bool gave_way = false;
  };
  using Readers = boost::intrusive::list<Reader, boost::intrusive::member_hook<Reader, boost::intrusive::list_member_hook<>,
                                                                               &Reader::hook>>;

  // Takes `more` bytes for a share that is then `whole` bytes, making room
  // from the readers other than `self`; false when there is none. Locked.
  bool take(std::uint64_t more, std::uint64_t whole, const Reader& self);
  bool fits(std::uint64_t more, std::uint64_t whole) const;
  // The reader other than `self` to give way first, if any may.
  Reader* furthest_from_done(const Reader& self, Clock::time_point now);
  // How long `r` would take to complete at its pace so far (or has been silent, if longer), in seconds.
  static double time_to_go(const Reader& r, Clock::time_point now);

  const std::uint64_t total_;
  const std::uint64_t large_room_;  // what large bodies may hold together
  mutable std::mutex mutex_;
  std::uint64_t held_ = 0;
  Readers readers_;
};

}  // namespace relay::server
