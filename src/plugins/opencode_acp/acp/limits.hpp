#pragma once
// The time limits of the coding-agent runtime.
//
// Each limit is a number of seconds, which is what messages quote ("the agent
// did not answer session/list within 60 seconds"); waits use `duration()`.
// Test builds can shorten every limit at once: QUORVANE_RELAY_TEST_ACP_SECOND_MS
// gives the milliseconds that one second of these limits lasts.

#include <chrono>
#include <cstdint>

namespace relay::plugins::opencode_acp::acp {

struct TimeLimit {
  std::uint64_t secs;

  // How long the wait lasts: `secs` seconds (scaled in test builds).
  std::chrono::milliseconds duration() const;
};

// The answer to each request of a session start: initialize, session/new, session/load.
inline constexpr TimeLimit kStartAnswerLimit{60};
// The answer to a listing's session/list.
inline constexpr TimeLimit kListAnswerLimit{60};
// The answer to session/close before the agent is stopped.
inline constexpr TimeLimit kCloseAnswerLimit{5};
// A session option change, from the command to its reply.
inline constexpr TimeLimit kConfigOptionLimit{30};
// Between closing an agent's standard input and killing it.
inline constexpr TimeLimit kStopGraceLimit{3};
// The Oh My Pi agent's answer to a title rename.
inline constexpr TimeLimit kRenameAnswerLimit{10};
// Draining an ended agent's output before its exit is reported.
inline constexpr TimeLimit kExitDrainLimit{1};
// A write to the agent that makes no progress before the agent is killed.
inline constexpr TimeLimit kWriteStallLimit{30};
// The whole of a close, from its request to the actor's end: the answer to
// session/close, the grace, the kill and the drain, with room for the reaping.
inline constexpr TimeLimit kCloseEndLimit{kCloseAnswerLimit.secs + kStopGraceLimit.secs + kExitDrainLimit.secs + 3};

}  // namespace relay::plugins::opencode_acp::acp
