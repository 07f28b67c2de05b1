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
//
// The answer takes its room in `share` as it is made: before the command
// starts, what its captures need before they read, while the budget could
// still hold one run's whole output beside it; then its output as it is
// captured (see Capture), so a command whose output finds no room waits on
// its writes, within its own time-out. A run that cannot have its first room
// in time is answered 503 with Retry-After before it starts, and may be sent
// again as it is; one that ran is answered with all it wrote, never cut. The
// room beyond the answer's text is given back once the text is made.
boost::asio::awaitable<http::Response> run_command(std::shared_ptr<state::SharedState> state,
                                                   std::shared_ptr<const Shell> shell,
                                                   std::string mount, types::RunRequest request,
                                                   http::AnswerBudget::Share share);

}  // namespace relay::plugins::shell
