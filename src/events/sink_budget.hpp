#pragma once
// What the event sinks hold together, all sinks of the process: every event
// waiting in a sink's queue or in a batch being delivered. An event is one
// shared, immutable value however many queues hold it, so its bytes count
// once, from just before the first queue takes it until the last queue or
// batch is done with it; each queue that holds it adds the cost of one
// reference. The dispatcher takes a share before it puts anything into a
// queue; the event, or the queue, gives it back when it lets go.
//
// When the budget has no room, the sink that is furthest behind (whose oldest
// event on hand was fanned out first) gives way: it drops its newest queued
// events, as a full queue drops them, until the rest fits; a sink that keeps
// up is never the one (see SinkRegistry::fan_out).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace relay::events {

class SinkBudget : public std::enable_shared_from_this<SinkBudget> {
 public:
  // What one queue's reference to an event costs: the pointer and its slot.
  static constexpr std::uint64_t kReferenceBytes = 32;
  // What an event costs besides its JSON: the shared value and its allocations.
  static constexpr std::uint64_t kEventOverheadBytes = 160;

  explicit SinkBudget(std::uint64_t total) : total_(total) {}

  // The process's budget, made at first use: default_total of the machine's
  // memory (a test build's QUORVANE_RELAY_TEST_SINK_BUDGET_BYTES in its place).
  static std::shared_ptr<SinkBudget> for_process();
  // A sixty-fourth of `physical_memory`, at least 32 MiB and at most 128 MiB;
  // 32 MiB when the memory is not known.
  static std::uint64_t default_total(std::optional<std::uint64_t> physical_memory);

  std::uint64_t total() const { return total_; }
  // What the shares hold now.
  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }

  // A part of the budget that grows and shrinks with what its holder keeps;
  // what it still holds is given back when it is dropped.
  class Share {
   public:
    Share() = default;
    explicit Share(std::shared_ptr<SinkBudget> budget) : budget_(std::move(budget)) {}
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { release(); }

    // Takes `bytes` more; false, the share as it was, when the budget has no
    // room for them. A share of no budget always grows.
    bool grow(std::uint64_t bytes);
    // Gives `bytes` back (at most what the share holds).
    void shrink(std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }
    // Gives everything back now.
    void release() { shrink(bytes_); }

   private:
    std::shared_ptr<SinkBudget> budget_;
    std::uint64_t bytes_ = 0;
  };

  Share share() { return Share(shared_from_this()); }

 private:
  bool take(std::uint64_t bytes);

  const std::uint64_t total_;
  std::atomic<std::uint64_t> held_{0};
};

}  // namespace relay::events
