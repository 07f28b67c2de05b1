#pragma once
// One command run: checks of the request, the shell process, the wait with
// its time-out and the collection of both outputs.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "plugins/shell/mod.hpp"
#include "plugins/shell/types.hpp"

namespace relay::state {
class SharedState;
}

namespace relay::plugins::shell {

inline constexpr std::uint64_t kDefaultTimeoutSeconds = 30;
inline constexpr std::uint64_t kMaxTimeoutSeconds = 50;

// Answers one run request of `mount` (already read from its body): 200 with
// the RunResponse, or the error's status with {"error": message}. The process
// never outlives the call; dropping the call kills its whole process group.
boost::asio::awaitable<http::Response> run_command(std::shared_ptr<state::SharedState> state,
                                                   std::shared_ptr<const Shell> shell,
                                                   std::string mount, types::RunRequest request);

}  // namespace relay::plugins::shell
