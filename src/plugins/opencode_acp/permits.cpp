#include "plugins/opencode_acp/permits.hpp"

#include <algorithm>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace relay::plugins::opencode_acp {

namespace asio = boost::asio;

// A waiter is woken through its own one-slot channel; `granted` is set, under
// the lock, when the permit is promised to it, so a waiter that gives up knows
// whether it holds one.
struct Permits::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool granted = false;
};

Permits::Permit& Permits::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void Permits::Permit::release() {
  if (auto owner = std::move(owner_)) owner->give_back();
}

std::shared_ptr<Permits> Permits::create(std::size_t count) {
  return std::shared_ptr<Permits>(new Permits(count));
}

asio::awaitable<Permits::Permit> Permits::acquire() {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      co_return Permit(shared_from_this());
    }
    waiter = std::make_shared<Waiter>(ex);
    waiters_.push_back(waiter);
  }
  try {
    co_await waiter->wake.async_receive(asio::use_awaitable);
  } catch (...) {
    std::unique_lock lock(mutex_);
    if (!waiter->granted) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
    } else {
      lock.unlock();
      give_back();  // promised to us after all: pass it on
    }
    throw;
  }
  co_return Permit(shared_from_this());
}

void Permits::give_back() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    ++free_;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->granted = true;
  next->wake.try_send(boost::system::error_code{});
}

std::size_t Permits::available() const {
  std::lock_guard lock(mutex_);
  return free_;
}

}  // namespace relay::plugins::opencode_acp
