#include "server/body_budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/physical_memory.hpp"
#include "util/memory_share.hpp"
#include "util/test_hook.hpp"

namespace relay::server {

namespace {

// A body's pace is judged as if this many bytes had arrived besides those
// that did: of two that have sent nothing, the larger has further to go.
constexpr double kCreditBytes = 512;

}  // namespace

BodyBudget::BodyBudget(std::uint64_t total, std::uint64_t small_room)
    : total_(total), large_room_(total - std::min(small_room, total)) {}

BodyBudget::~BodyBudget() = default;

std::uint64_t BodyBudget::default_total(std::optional<std::uint64_t> physical_memory) {
  return util::memory_share(physical_memory);
}

std::shared_ptr<BodyBudget> BodyBudget::for_process() {
  static const std::shared_ptr<BodyBudget> budget = [] {
    const std::uint64_t total = util::test_hook_bytes("QUORVANE_RELAY_TEST_BODY_BUDGET_BYTES")
                                    .value_or(default_total(platform::physical_memory_bytes()));
    return std::make_shared<BodyBudget>(total, total / 8);
  }();
  return budget;
}

std::uint64_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool BodyBudget::fits(std::uint64_t more, std::uint64_t whole) const {
  const std::uint64_t room = whole <= kSmallBody ? total_ : large_room_;
  return more <= room && held_ <= room - more;
}

double BodyBudget::time_to_go(const Reader& r, Clock::time_point now) {
  const double seconds = std::max(1e-3, std::chrono::duration<double>(now - r.began).count());
  const double rate = (static_cast<double>(r.received) + kCreditBytes) / seconds;
  const double silent = std::chrono::duration<double>(now - r.last).count();
  return std::max(static_cast<double>(r.bytes - std::min(r.bytes, r.received)) / rate, silent);
}

BodyBudget::Reader* BodyBudget::furthest_from_done(const Reader& self, Clock::time_point now) {
  Reader* furthest = nullptr;
  double longest = std::chrono::duration<double>(kFinishesSoon).count();
  for (Reader& r : readers_) {
    if (&r == &self || now - r.began < kJudgedAfter) continue;
    const double left = time_to_go(r, now);
    if (left > longest) {
      longest = left;
      furthest = &r;
    }
  }
  return furthest;
}

bool BodyBudget::take(std::uint64_t more, std::uint64_t whole, const Reader& self) {
  if (self.gave_way) return false;
  const auto now = Clock::now();
  while (!fits(more, whole)) {
    Reader* victim = furthest_from_done(self, now);
    if (victim == nullptr) return false;
    readers_.erase(readers_.iterator_to(*victim));
    held_ -= victim->bytes;
    victim->bytes = 0;
    victim->gave_way = true;
    if (victim->cut) victim->cut();
  }
  held_ += more;
  return true;
}

BodyBudget::Share::Share(std::shared_ptr<BodyBudget> budget)
    : budget_(std::move(budget)), reader_(std::make_unique<Reader>()) {}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    reader_ = std::move(other.reader_);
  }
  return *this;
}

bool BodyBudget::Share::grow_to(std::uint64_t bytes) {
  if (!budget_) return false;
  std::lock_guard lock(budget_->mutex_);
  if (bytes <= reader_->bytes) return !reader_->gave_way;
  if (!budget_->take(bytes - reader_->bytes, bytes, *reader_)) return false;
  reader_->bytes = bytes;
  return true;
}

std::uint64_t BodyBudget::Share::bytes() const {
  if (!budget_) return 0;
  std::lock_guard lock(budget_->mutex_);
  return reader_->bytes;
}

void BodyBudget::Share::reading(std::function<void()> cut) {
  if (!budget_) return;
  std::lock_guard lock(budget_->mutex_);
  if (reader_->gave_way || reader_->hook.is_linked()) return;
  reader_->cut = std::move(cut);
  reader_->began = reader_->last = Clock::now();
  budget_->readers_.push_back(*reader_);
}

void BodyBudget::Share::arrived(std::uint64_t received) {
  if (!budget_) return;
  std::lock_guard lock(budget_->mutex_);
  if (received > reader_->received) reader_->last = Clock::now();
  reader_->received = received;
}

bool BodyBudget::Share::read_done() {
  if (!budget_) return false;
  std::lock_guard lock(budget_->mutex_);
  if (reader_->hook.is_linked()) budget_->readers_.erase(budget_->readers_.iterator_to(*reader_));
  reader_->cut = nullptr;
  return !reader_->gave_way;
}

std::optional<BodyBudget::Clock::time_point> BodyBudget::Share::next_chance() const {
  if (!budget_) return std::nullopt;
  std::lock_guard lock(budget_->mutex_);
  const auto now = Clock::now();
  const double soon = std::chrono::duration<double>(kFinishesSoon).count();
  // The readers are in the order they began: the first too new to be judged
  // that looks slow is judged first.
  for (const Reader& r : budget_->readers_)
    if (&r != reader_.get() && now - r.began < kJudgedAfter && time_to_go(r, now) > soon)
      return r.began + kJudgedAfter;
  return std::nullopt;
}

void BodyBudget::Share::release() {
  if (!budget_) return;
  {
    std::lock_guard lock(budget_->mutex_);
    if (reader_->hook.is_linked()) budget_->readers_.erase(budget_->readers_.iterator_to(*reader_));
    budget_->held_ -= reader_->bytes;
  }
  reader_.reset();
  budget_.reset();
}

}  // namespace relay::server
