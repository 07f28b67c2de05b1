#include "events/wake_signal.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/system_error.hpp>

#include "util/deadline.hpp"

namespace relay::events {

namespace asio = boost::asio;

// One buffered slot, so a raise never blocks.
struct WakeSignal::Channel {
  explicit Channel(const asio::any_io_executor& ex) : chan(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> chan;
};

WakeSignal::WakeSignal() = default;
WakeSignal::~WakeSignal() = default;

void WakeSignal::raise() {
  std::lock_guard lock(mutex_);
  // The channel also refuses a value after a receive was cancelled (a wait
  // that timed out) until the next receive starts: the flag is kept here
  // then. A raise the slot already holds may be kept twice, which costs one
  // spurious wake-up at most.
  if (!channel_ || !channel_->chan.try_send(boost::system::error_code{})) pending_ = true;
}

bool WakeSignal::take_pending_or_prepare(const asio::any_io_executor& ex) {
  std::lock_guard lock(mutex_);
  if (pending_) {
    pending_ = false;
    return true;
  }
  if (!channel_) channel_ = std::make_unique<Channel>(ex);
  return false;
}

asio::awaitable<void> WakeSignal::wait() {
  auto ex = co_await asio::this_coro::executor;
  if (take_pending_or_prepare(ex)) co_return;
  // channel_ is set once above and never replaced, so it is safe to use unlocked.
  co_await channel_->chan.async_receive(asio::use_awaitable);
}

asio::awaitable<bool> WakeSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  if (take_pending_or_prepare(ex)) co_return true;
  auto race = co_await util::before_deadline(channel_->chan.async_receive(asio::deferred), deadline);
  // An error of the one that finished first means the wait as a whole was cancelled.
  if (race.finished) {
    const auto& [raised_ec] = *race.finished;
    if (raised_ec) throw boost::system::system_error(raised_ec);
    co_return true;
  }
  if (race.timer_error) throw boost::system::system_error(race.timer_error);
  co_return false;
}

}  // namespace relay::events
