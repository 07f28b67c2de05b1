#pragma once
// Where a coding-agent session's events go: the one place where an event gets
// its number and time, is folded into the session view, enters the event log,
// counts the session live or not, and is published on the relay's event bus.
//
// One sink per session, owned by the task that starts the session and then by
// the session's actor alone; nothing in it is locked. The bus sender and the
// live-session counter are the only things it shares.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "events/bus.hpp"
#include "plugins/opencode_acp/acp/event.hpp"
#include "plugins/opencode_acp/acp/event_log.hpp"
#include "plugins/opencode_acp/acp/session.hpp"

namespace relay::plugins::opencode_acp::acp {

// The shared count of live coding-agent sessions.
using LiveSessions = std::shared_ptr<std::atomic<std::uint64_t>>;

// The relay event of one envelope of session `session_id`: the envelope written
// once here, so every sink, the broker link and the bus carry the same text.
events::RelayEvent relay_event(std::string session_id, const AgentControlEnvelope& envelope);

class AcpSessionSink {
 public:
  // A new view, an empty log keeping at most `log_max_bytes` of JSON, numbering from 1, unnamed, not counted.
  AcpSessionSink(events::RelayEventBus events, LiveSessions live, std::size_t log_max_bytes = kEventLogMaxBytes);
  // The count moves with the sink: the moved-from sink counts nothing.
  AcpSessionSink(AcpSessionSink&& other) noexcept;
  AcpSessionSink& operator=(AcpSessionSink&&) = delete;
  AcpSessionSink(const AcpSessionSink&) = delete;
  // A sink still counted gives its count back, so the counter never drifts.
  ~AcpSessionSink();

  // Names the session whose events are published (the actor does so when it is built).
  void name(std::string session_id) { session_id_ = std::move(session_id); }
  const std::optional<std::string>& session_id() const { return session_id_; }

  // Numbers, stamps, counts, folds, logs and publishes one event; its number.
  // "session_opened" counts the session once and "agent_exited" gives the count
  // back once. Consecutive text chunks of one message share a log entry but are
  // published one by one. An unnamed session's event is kept but not published
  // (an error is logged).
  std::uint64_t emit(AgentControlEvent event);

  const SessionState& state() const { return state_; }
  // Whether this session is counted in the live sessions now.
  bool counted() const { return counted_; }

 private:
  SessionState state_;
  events::RelayEventBus events_;
  LiveSessions live_;
  std::optional<std::string> session_id_;
  bool counted_ = false;
};

}  // namespace relay::plugins::opencode_acp::acp
