#pragma once
// An asynchronous operation raced against a deadline: whichever finishes first
// decides, and the other is cancelled and waited for, so nothing of the race
// outlives the call.
//
// A cancellation of the race as a whole reaches both; whichever ended first
// then decides, with its error. The operation's own error is its caller's;
// the timer fails only when it was cancelled, which `timer_error` tells.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace relay::util {

// How a race of an operation with completion values `Values` against a deadline ended.
template <class... Values>
struct DeadlineRace {
  // The operation's completion values, when it finished first.
  std::optional<std::tuple<Values...>> finished;
  // When the deadline came first: the timer's error, set only when the race was cancelled.
  boost::system::error_code timer_error;

  bool timed_out() const { return !finished; }
};

namespace detail {
template <class Signature>
struct DeadlineRaceOf;
template <class... Args>
struct DeadlineRaceOf<void(Args...)> {
  using type = DeadlineRace<std::decay_t<Args>...>;
};
}  // namespace detail

// The race of a deferred operation (`async_x(..., asio::deferred)`) with completion `void(Args...)`.
template <class Op>
using DeadlineRaceFor = typename detail::DeadlineRaceOf<boost::asio::completion_signature_of_t<Op>>::type;

// Runs `op` until it finishes or `deadline` passes, whichever comes first.
template <class Op>
boost::asio::awaitable<DeadlineRaceFor<Op>> before_deadline(Op op, std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto ended = co_await asio::experimental::make_parallel_group(std::move(op), timer.async_wait(asio::deferred))
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // (order, the operation's values..., the timer's error)
  constexpr std::size_t last = std::tuple_size_v<decltype(ended)> - 1;
  DeadlineRaceFor<Op> race;
  if (std::get<0>(ended)[0] == 0) {
    race.finished.emplace([&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::make_tuple(std::move(std::get<I + 1>(ended))...);
    }(std::make_index_sequence<last - 1>()));
  } else {
    race.timer_error = std::get<last>(ended);
  }
  co_return race;
}

}  // namespace relay::util
