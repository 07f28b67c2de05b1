#include "platform/process.hpp"

namespace relay::platform {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

asio::awaitable<Status> ChildProcess::wait_ended() {
  RELAY_CO_TRY(ended, co_await wait_ended_until(Clock::time_point::max()));
  if (!ended) co_return fail("the wait ended early");
  co_return Status{};
}

asio::awaitable<Result<ExitStatus>> ChildProcess::wait() {
  for (;;) {
    RELAY_CO_CHECK(co_await wait_ended());
    RELAY_CO_TRY(status, try_wait());
    if (status) co_return *status;
  }
}

}  // namespace relay::platform
