#pragma once
// The pool for blocking work: file-system walks and reads run here, so a slow
// disk or a large tree never holds up the threads that serve connections.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace relay::platform {

// The process's one pool (a few threads, started on first use).
boost::asio::thread_pool& blocking_pool();

// Runs `work()` on the blocking pool; awaiting the result resumes the caller
// on its own executor with `work`'s value (always present), or rethrows what
// `work` threw. Not a coroutine itself, so `work` is moved, never copied
// through a coroutine frame.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking(F work) {
  using R = std::invoke_result_t<F&>;
  using Signature = void(std::exception_ptr, std::optional<R>);
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
      [](auto handler, F task) {
        // Keeps the caller's executor busy until the answer is back.
        auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        boost::asio::post(blocking_pool(), [handler = std::move(handler), task = std::move(task),
                                            home = std::move(home)]() mutable {
          std::exception_ptr error;
          std::optional<R> out;
          try {
            out.emplace(task());
          } catch (...) {
            error = std::current_exception();
          }
          boost::asio::post(home, [handler = std::move(handler), error, out = std::move(out)]() mutable {
            std::move(handler)(error, std::move(out));
          });
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace relay::platform
