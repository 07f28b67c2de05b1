#pragma once
// Awaits a task that runs on another executor (a strand, another worker),
// with the caller's cancellation passed on to it.
//
// Boost 1.81's co_spawn passes a cancellation on to another executor by
// dispatching a raw pointer to the signal it keeps in the caller's
// cancellation slot. When the task finishes before that dispatch runs, the
// caller resumes and clears its slot, which frees the signal, and the
// dispatched emit then writes freed memory (a shell run whose client left as
// its command ended did). Here the signal is shared with every emit still on
// its way, and it is emitted on the task's executor only, where the task and
// co_spawn's own forwarding run.

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace relay::util {

template <class T, class Executor>
boost::asio::awaitable<T> await_on(Executor executor, boost::asio::awaitable<T> task) {
  namespace asio = boost::asio;
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // The caller's slot; its frame clears it when the task's answer resumes it.
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([signal, executor](asio::cancellation_type type) {
      asio::dispatch(executor, [signal, type] { signal->emit(type); });
    });
  }
  co_return co_await asio::co_spawn(executor, std::move(task),
                                    asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

}  // namespace relay::util
