#include "events/wake_signal.hpp"

#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace relay::events {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// One buffered slot, so a raise never blocks. A raise sends no error; a
// deadline sends kTimedOut.
using Channel = asio::experimental::concurrent_channel<void(error_code)>;

const error_code kTimedOut = asio::error::timed_out;

}  // namespace

struct WakeSignal::Core {
  std::mutex mutex;
  bool pending = false;        // raised while the channel could not take it (or before it existed)
  std::optional<Channel> chan;  // made by the first wait, never replaced
  std::uint64_t timed_waits = 0;  // timed waits begun so far
  std::uint64_t timing = 0;       // the one under way, whose deadline may still end it (0: none)

  // Takes a pending raise (true), or makes sure the channel exists (false).
  bool take_pending_or_prepare(const asio::any_io_executor& ex) {
    std::lock_guard lock(mutex);
    if (pending) {
      pending = false;
      return true;
    }
    if (!chan) chan.emplace(ex, 1);
    return false;
  }
};

WakeSignal::WakeSignal() : core_(std::make_shared<Core>()) {}
WakeSignal::~WakeSignal() = default;

void WakeSignal::raise() {
  std::lock_guard lock(core_->mutex);
  // A raise the slot already holds is kept as pending too, which costs one
  // spurious wake-up at most.
  if (!core_->chan || !core_->chan->try_send(error_code{})) core_->pending = true;
}

asio::awaitable<void> WakeSignal::wait() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (core_->take_pending_or_prepare(ex)) co_return;
    // chan is set once above and never replaced, so it is safe to use unlocked.
    auto [ec] = co_await core_->chan->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == kTimedOut) continue;  // a deadline's word cannot outlive its wait; harmless all the same
    if (ec) throw boost::system::system_error(ec);
    co_return;
  }
}

asio::awaitable<bool> WakeSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  if (core_->take_pending_or_prepare(ex)) co_return true;
  if (std::chrono::steady_clock::now() >= deadline) co_return false;
  std::uint64_t this_wait;
  {
    std::lock_guard lock(core_->mutex);
    this_wait = core_->timing = ++core_->timed_waits;
  }
  // The timer's word reaches only the wait it was set for, while that wait is under way.
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([weak = std::weak_ptr<Core>(core_), this_wait](error_code ec) {
    auto core = weak.lock();
    if (ec || !core) return;
    std::lock_guard lock(core->mutex);
    if (core->timing == this_wait) core->chan->try_send(kTimedOut);
  });
  auto [ec] = co_await core_->chan->async_receive(asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  {
    std::lock_guard lock(core_->mutex);
    core_->timing = 0;
    // What came as well (the deadline's word beside a raise, or a raise
    // beside the deadline's word) is taken out: a raise is kept as pending.
    core_->chan->try_receive([&](error_code also) {
      if (!also) core_->pending = true;
    });
  }
  if (ec == kTimedOut) co_return false;
  if (ec) throw boost::system::system_error(ec);
  co_return true;
}

}  // namespace relay::events
