#include "http/answer_budget.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/physical_memory.hpp"
#include "util/base64.hpp"
#include "util/memory_share.hpp"
#include "util/test_hook.hpp"

namespace relay::http {

namespace asio = boost::asio;

namespace {

// Told once, by whichever comes first: the share was given, or the wait is over.
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

// A share waiting its turn, in the queue from take_or_queue to leave (its
// fields are the budget's, under its mutex).
struct AnswerBudget::Waiter {
  std::uint64_t from;  // what the share counts now
  Need to;
  std::shared_ptr<Wake> wake;
  bool granted = false;
};

AnswerBudget::AnswerBudget(std::uint64_t total, std::uint64_t small_room)
    : total_(total), large_room_(total - std::min(small_room, total)) {}

std::uint64_t AnswerBudget::default_total(std::optional<std::uint64_t> physical_memory) {
  return util::memory_share(physical_memory);
}

std::shared_ptr<AnswerBudget> AnswerBudget::for_process() {
  static const std::shared_ptr<AnswerBudget> budget = [] {
    const std::uint64_t total = util::test_hook_bytes("QUORVANE_RELAY_TEST_ANSWER_BUDGET_BYTES")
                                    .value_or(default_total(platform::physical_memory_bytes()));
    return std::make_shared<AnswerBudget>(total, total / 8);
  }();
  return budget;
}

std::uint64_t AnswerBudget::held() const { return held_.load(); }

std::uint64_t AnswerBudget::cost(std::uint64_t bytes, AnswerForm form) {
  if (form == AnswerForm::plain || bytes == 0) return bytes;
  return bytes + util::base64_encoded_size(static_cast<std::size_t>(bytes));
}

AnswerBudget::Need AnswerBudget::need(std::uint64_t cost, bool small, std::uint64_t leaving) const {
  if (small) return {cost, total_};
  if (cost <= large_room_) return {cost, large_room_ - std::min(leaving, large_room_ - cost)};
  // Alone: the whole large room, once no more than the small room is held.
  return {large_room_, total_};
}

bool AnswerBudget::take(std::uint64_t from, const Need& to) {
  std::uint64_t held = held_.load();
  do {
    if (held - from + to.counted > to.limit) return false;
  } while (!held_.compare_exchange_weak(held, held - from + to.counted));
  return true;
}

bool AnswerBudget::try_take(std::uint64_t from, const Need& to, bool queue_first) {
  if (queue_first && waiting_.load() > 0) return false;
  return take(from, to);
}

bool AnswerBudget::take_or_queue(Waiter& waiter) {
  std::vector<std::function<void()>> wakes;
  bool granted = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty() && take(waiter.from, waiter.to)) return true;
    queue_.push_back(&waiter);
    waiting_.store(queue_.size());
    // Room given back before it was queued is given in turn now.
    grant_in_turn(wakes);
    granted = waiter.granted;
  }
  for (auto& wake : wakes) wake();
  return granted;
}

bool AnswerBudget::leave(Waiter& waiter) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    if (waiter.granted) return true;
    queue_.remove(&waiter);
    waiting_.store(queue_.size());
    // It may have stood in the way of those behind it.
    grant_in_turn(wakes);
  }
  for (auto& wake : wakes) wake();
  return false;
}

void AnswerBudget::give_back(std::uint64_t bytes) {
  held_.fetch_sub(bytes);
  if (waiting_.load() == 0) return;
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    grant_in_turn(wakes);
  }
  for (auto& wake : wakes) wake();
}

void AnswerBudget::grant_in_turn(std::vector<std::function<void()>>& wakes) {
  while (!queue_.empty()) {
    Waiter& head = *queue_.front();
    if (!take(head.from, head.to)) return;
    head.granted = true;
    queue_.pop_front();
    waiting_.store(queue_.size());
    wakes.push_back([wake = head.wake] { wake->try_send(boost::system::error_code{}); });
  }
}

AnswerBudget::Share::Share(Share&& other) noexcept
    : budget_(std::move(other.budget_)),
      form_(other.form_),
      size_(other.size_),
      bytes_(std::exchange(other.bytes_, 0)),
      counted_(std::exchange(other.counted_, 0)) {}

AnswerBudget::Share& AnswerBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    form_ = other.form_;
    size_ = other.size_;
    bytes_ = std::exchange(other.bytes_, 0);
    counted_ = std::exchange(other.counted_, 0);
  }
  return *this;
}

bool AnswerBudget::Share::try_grow_to(std::uint64_t bytes, std::uint64_t leaving) {
  if (bytes <= bytes_) return true;
  if (!budget_) return false;
  const std::uint64_t cost = AnswerBudget::cost(bytes, form_);
  const Need to = budget_->need(cost, small(cost), leaving);
  if (to.counted > counted_ && !budget_->try_take(counted_, to, !small(cost))) return false;
  counted_ = std::max(counted_, to.counted);
  bytes_ = bytes;
  return true;
}

asio::awaitable<bool> AnswerBudget::Share::grow_to(std::uint64_t bytes, Clock::time_point until,
                                                   std::uint64_t leaving) {
  if (try_grow_to(bytes, leaving)) co_return true;
  // Small answers never wait, and a share of no budget never has room.
  const std::uint64_t cost = budget_ ? AnswerBudget::cost(bytes, form_) : 0;
  if (!budget_ || small(cost)) co_return false;
  // A caller already cancelled (its client left) would throw at the wait.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return false;
  const auto executor = co_await asio::this_coro::executor;
  Waiter waiter{counted_, budget_->need(cost, false, leaving), std::make_shared<Wake>(executor, 1)};
  if (!budget_->take_or_queue(waiter)) {
    asio::steady_timer timer(executor, until);
    timer.async_wait([wake = waiter.wake](boost::system::error_code ec) {
      if (!ec) wake->try_send(asio::error::timed_out);
    });
    interrupt_ = [wake = waiter.wake] { wake->try_send(asio::error::interrupted); };
    // Ends with the grant, the time-out, an interruption or the caller's cancellation.
    co_await waiter.wake->async_receive(asio::as_tuple(asio::use_awaitable));
    interrupt_ = nullptr;
    timer.cancel();
    if (!budget_->leave(waiter)) co_return false;
  }
  counted_ = waiter.to.counted;
  bytes_ = bytes;
  co_return true;
}

void AnswerBudget::Share::shrink_to(std::uint64_t bytes) {
  if (bytes >= bytes_) return;
  bytes_ = bytes;
  if (!budget_) return;
  const std::uint64_t cost = AnswerBudget::cost(bytes, form_);
  const std::uint64_t counted = std::min(counted_, budget_->need(cost, small(cost)).counted);
  const std::uint64_t freed = counted_ - counted;
  counted_ = counted;
  if (freed > 0) budget_->give_back(freed);
}

void AnswerBudget::Share::join(Share&& part) {
  if (!part.budget_) return;
  if (!budget_) {
    *this = std::move(part);
    return;
  }
  bytes_ += std::exchange(part.bytes_, 0);
  counted_ += std::exchange(part.counted_, 0);
}

void AnswerBudget::Share::release() {
  if (budget_ && counted_ > 0) budget_->give_back(counted_);
  bytes_ = 0;
  counted_ = 0;
}

}  // namespace relay::http
