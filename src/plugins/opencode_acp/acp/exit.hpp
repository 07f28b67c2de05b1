#pragma once
// The exit record of an agent process: what the transport reports when the
// process ends, and what the "agent_exited" event and the session views show.

#include <cstdint>
#include <optional>
#include <string>

namespace relay::plugins::opencode_acp::acp {

struct AcpExit {
  std::optional<std::int32_t> code;    // the exit code; absent when it is not known (or after a signal)
  std::optional<std::int32_t> signal;  // the signal that ended the process; always absent on Windows
  std::string stderr_tail;             // the last 4096 bytes of standard error, invalid UTF-8 replaced
  bool operator==(const AcpExit&) const = default;
};

}  // namespace relay::plugins::opencode_acp::acp
