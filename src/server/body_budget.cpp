#include "server/body_budget.hpp"

#include <algorithm>
#include <utility>

#include "platform/physical_memory.hpp"
#include "util/test_hook.hpp"

namespace relay::server {

BodyBudget::BodyBudget(std::uint64_t total, std::uint64_t small_room)
    : total_(total), large_room_(total - std::min(small_room, total)) {}

std::uint64_t BodyBudget::default_total(std::optional<std::uint64_t> physical_memory) {
  constexpr std::uint64_t kFloor = 64ull << 20, kCeiling = 256ull << 20;
  if (!physical_memory) return kFloor;
  return std::clamp(*physical_memory / 16, kFloor, kCeiling);
}

std::shared_ptr<BodyBudget> BodyBudget::for_process() {
  static const std::shared_ptr<BodyBudget> budget = [] {
    const std::uint64_t total = util::test_hook_bytes("QUORVANE_RELAY_TEST_BODY_BUDGET_BYTES")
                                    .value_or(default_total(platform::physical_memory_bytes()));
    return std::make_shared<BodyBudget>(total, total / 8);
  }();
  return budget;
}

bool BodyBudget::take(std::uint64_t more, std::uint64_t whole) {
  const std::uint64_t room = whole <= kSmallBody ? total_ : large_room_;
  std::uint64_t held = held_.load();
  do {
    if (more > room || held > room - more) return false;
  } while (!held_.compare_exchange_weak(held, held + more));
  return true;
}

BodyBudget::Share::Share(Share&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BodyBudget::Share::grow_to(std::uint64_t bytes) {
  if (bytes <= bytes_) return true;
  if (!budget_ || !budget_->take(bytes - bytes_, bytes)) return false;
  bytes_ = bytes;
  return true;
}

void BodyBudget::Share::release() {
  if (budget_ && bytes_ > 0) budget_->held_ -= bytes_;
  bytes_ = 0;
}

}  // namespace relay::server
