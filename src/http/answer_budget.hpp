#pragma once
// What the answers held in memory take, every listener and the broker link
// together. A large answer takes its share before it is built (a read its
// size, an answer that grows as it is made as it grows) and holds it until
// its last byte is written; one that cannot have its share waits its turn,
// first come first served, at most kLongestWait, and is then answered 503
// with Retry-After before any byte of it is written. An answer that has begun
// is never cut for the budget. The last part of the budget is kept for small
// answers (at most kSmallAnswer bytes): they never wait, so a status, a stat
// or a short read is served while large answers hold the rest. An answer
// larger than all the room of large ones is let in alone: once no more than
// the small room is held it takes the whole large room, so nothing else
// large is built beside it until it is written.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace relay::http {

// How an answer is held until it is written: its body as it is (a socket),
// or its body beside the base64 text the broker link carries it in.
enum class AnswerForm { plain, base64 };

// Whether an answer's size is known when it takes its room (an answer
// already made, a read of a file), or grows as it is made (a run's output, a
// grep, a list). One that grows is never counted as small, however little it
// holds yet: it waits its turn for every part of its room, and the room kept
// for small answers stays theirs.
enum class AnswerSize { known, growing };

class AnswerBudget : public std::enable_shared_from_this<AnswerBudget> {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::uint64_t kSmallAnswer = 128 << 10;
  // The longest an answer waits for its share, all its waits together.
  static constexpr std::chrono::milliseconds kLongestWait{5000};

  // `total` bytes in all, of which the last `small_room` only small answers may take.
  AnswerBudget(std::uint64_t total, std::uint64_t small_room);

  // The process's budget, made at first use: default_total of the machine's
  // memory (a test build's QUORVANE_RELAY_TEST_ANSWER_BUDGET_BYTES in its
  // place), with an eighth of it kept for small answers.
  static std::shared_ptr<AnswerBudget> for_process();
  // The util::memory_share of `physical_memory`, sized as the body budget
  // is: a sixteenth of it, at least 64 MiB and at most 256 MiB.
  static std::uint64_t default_total(std::optional<std::uint64_t> physical_memory);

  std::uint64_t total() const { return total_; }
  // What the shares hold now.
  std::uint64_t held() const;

  // One answer's part of a budget, in bytes of the answer (the budget counts
  // what its form holds), given back when it is dropped. Used by one task at
  // a time; the budget itself takes calls from any thread.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { release(); }

    // False for a share of no budget, which can take nothing.
    explicit operator bool() const { return budget_ != nullptr; }
    std::uint64_t bytes() const { return bytes_; }

    // Makes the share `bytes` (it never shrinks here): a small answer at once
    // or not at all, a large one waiting its turn until `until` at most.
    // False, the share as it was, when there was no room by then or the
    // caller was cancelled meanwhile. A large one may be asked to leave
    // `leaving` bytes of the large room free beside it (all but its own, when
    // the room is smaller): room kept for another answer to finish in.
    boost::asio::awaitable<bool> grow_to(std::uint64_t bytes, Clock::time_point until, std::uint64_t leaving = 0);
    boost::asio::awaitable<bool> grow_to(std::uint64_t bytes) {
      return grow_to(bytes, Clock::now() + kLongestWait);
    }
    // The same without waiting (from a blocking operation, say): false when
    // there is no room now, or when others wait their turn before it.
    bool try_grow_to(std::uint64_t bytes, std::uint64_t leaving = 0);
    // Ends a wait of grow_to now, as one that found no room (unless it was
    // given its share meanwhile). From the waiting task's executor.
    void interrupt() {
      if (interrupt_) interrupt_();
    }
    // Gives back what it holds beyond `bytes`.
    void shrink_to(std::uint64_t bytes);
    // Gives everything back now.
    void release();

    // A share of the same budget and form, holding nothing yet: a part of
    // an answer that takes its room on its own (one output stream of a run).
    Share sibling() const { return budget_ ? Share(budget_, form_, size_) : Share(); }
    // Takes over what `part`, a share of the same budget, holds.
    void join(Share&& part);

   private:
    friend class AnswerBudget;
    Share(std::shared_ptr<AnswerBudget> budget, AnswerForm form, AnswerSize size)
        : budget_(std::move(budget)), form_(form), size_(size) {}
    // Counted as small: never waits, may take the room kept for small answers.
    bool small(std::uint64_t cost) const { return size_ == AnswerSize::known && cost <= kSmallAnswer; }

    std::shared_ptr<AnswerBudget> budget_;
    AnswerForm form_ = AnswerForm::plain;
    AnswerSize size_ = AnswerSize::known;
    std::uint64_t bytes_ = 0;    // of the answer
    std::uint64_t counted_ = 0;  // what the budget counts for it
    std::function<void()> interrupt_;  // while grow_to waits
  };

  Share share(AnswerForm form = AnswerForm::plain, AnswerSize size = AnswerSize::known) {
    return Share(shared_from_this(), form, size);
  }

 private:
  struct Waiter;
  // What a share of `cost` bytes in memory counts, and the bound that the
  // budget's whole count stays within when it is taken.
  struct Need {
    std::uint64_t counted;
    std::uint64_t limit;
  };
  Need need(std::uint64_t cost, bool small, std::uint64_t leaving = 0) const;
  static std::uint64_t cost(std::uint64_t bytes, AnswerForm form);

  // Takes `to - from` more for a share now counted `from`; false when there
  // is no room, or (`queue_first`) when others wait before it.
  bool try_take(std::uint64_t from, const Need& to, bool queue_first);
  // The same, whoever waits.
  bool take(std::uint64_t from, const Need& to);
  // Takes it at once when it may, else queues the waiter (false).
  bool take_or_queue(Waiter& waiter);
  // The waiter leaves the queue: true when it was given its share meanwhile.
  bool leave(Waiter& waiter);
  void give_back(std::uint64_t bytes);
  // Under the mutex: gives the waiters at the head of the queue their shares
  // while they fit, and says whom to wake.
  void grant_in_turn(std::vector<std::function<void()>>& wakes);

  const std::uint64_t total_;
  const std::uint64_t large_room_;  // what large answers may hold together
  // Taken and given back without the mutex, which only the queue needs. A
  // waiter is queued (waiting_ stored), then the count is looked at again; a
  // give_back lowers the count, then looks at waiting_. Both in one order
  // (sequentially consistent), so either the waiter sees the room given back
  // or the give_back sees the waiter and grants it under the mutex: no room
  // given back is missed.
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::size_t> waiting_{0};  // the queue's length
  std::mutex mutex_;
  std::list<Waiter*> queue_;
};

}  // namespace relay::http
