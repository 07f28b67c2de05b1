#pragma once
// What the request bodies held in memory take, all connections together. A
// body takes its share before its bytes are read (its announced length, or
// the room a chunked body grows into) and gives it back when its request is
// done with it, however that ends; one that cannot have its share is refused
// at once. The last part of the budget is kept for small bodies (at most
// kSmallBody bytes), so that while large bodies hold the rest, small signed
// requests (a short write, a sink registration, a prompt) still get in.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace relay::server {

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  static constexpr std::uint64_t kSmallBody = 128 << 10;

  // `total` bytes in all, of which the last `small_room` only small bodies may take.
  BodyBudget(std::uint64_t total, std::uint64_t small_room);

  // The process's budget, made at first use: default_total of the machine's
  // memory (a test build's QUORVANE_RELAY_TEST_BODY_BUDGET_BYTES in its
  // place), with an eighth of it kept for small bodies.
  static std::shared_ptr<BodyBudget> for_process();
  // A sixteenth of `physical_memory`, at least 64 MiB (room for a few of the
  // largest bodies a route takes, 16 MiB clips) and at most 256 MiB; 64 MiB
  // when the memory is not known.
  static std::uint64_t default_total(std::optional<std::uint64_t> physical_memory);

  std::uint64_t total() const { return total_; }
  // What the shares hold now.
  std::uint64_t held() const { return held_.load(); }

  // One body's part of a budget, given back when it is dropped.
  class Share {
   public:
    Share() = default;
    explicit Share(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { release(); }

    // Makes the share `bytes` (it never shrinks); false, the share as it
    // was, when the budget has no room for that much.
    bool grow_to(std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }
    // Gives everything back now.
    void release();

   private:
    std::shared_ptr<BodyBudget> budget_;
    std::uint64_t bytes_ = 0;
  };

  Share share() { return Share(shared_from_this()); }

 private:
  // Takes `more` bytes for a share that is then `whole` bytes; false when there is no room.
  bool take(std::uint64_t more, std::uint64_t whole);

  const std::uint64_t total_;
  const std::uint64_t large_room_;  // what large bodies may hold together
  std::atomic<std::uint64_t> held_{0};
};

}  // namespace relay::server
