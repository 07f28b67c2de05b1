#include "events/sink_budget.hpp"

#include <algorithm>
#include <utility>

#include "platform/physical_memory.hpp"
#include "util/test_hook.hpp"

namespace relay::events {

std::uint64_t SinkBudget::default_total(std::optional<std::uint64_t> physical_memory) {
  constexpr std::uint64_t kFloor = 32ull << 20, kCeiling = 128ull << 20;
  if (!physical_memory) return kFloor;
  return std::clamp(*physical_memory / 64, kFloor, kCeiling);
}

std::shared_ptr<SinkBudget> SinkBudget::for_process() {
  static const std::shared_ptr<SinkBudget> budget = std::make_shared<SinkBudget>(
      util::test_hook_bytes("QUORVANE_RELAY_TEST_SINK_BUDGET_BYTES")
          .value_or(default_total(platform::physical_memory_bytes())));
  return budget;
}

bool SinkBudget::take(std::uint64_t bytes) {
  std::uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > total_ || held > total_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

SinkBudget::Share::Share(Share&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

SinkBudget::Share& SinkBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool SinkBudget::Share::grow(std::uint64_t bytes) {
  if (budget_ && !budget_->take(bytes)) return false;
  bytes_ += bytes;
  return true;
}

void SinkBudget::Share::shrink(std::uint64_t bytes) {
  bytes = std::min(bytes, bytes_);
  if (budget_ && bytes > 0) budget_->held_.fetch_sub(bytes, std::memory_order_relaxed);
  bytes_ -= bytes;
}

}  // namespace relay::events
