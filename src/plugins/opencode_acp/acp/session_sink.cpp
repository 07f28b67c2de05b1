#include "plugins/opencode_acp/acp/session_sink.hpp"

namespace relay::plugins::opencode_acp::acp {

AcpSessionSink::AcpSessionSink(events::RelayEventBus events, LiveSessions live, std::size_t log_max_bytes)
    : state_(log_max_bytes), events_(std::move(events)), live_(std::move(live)) {}

AcpSessionSink::AcpSessionSink(AcpSessionSink&& other) noexcept
    : state_(std::move(other.state_)),
      events_(other.events_),
      live_(other.live_),
      session_id_(std::move(other.session_id_)),
      counted_(std::exchange(other.counted_, false)) {}

AcpSessionSink::~AcpSessionSink() {}

std::uint64_t AcpSessionSink::emit(AgentControlEvent) { return 0; }

}  // namespace relay::plugins::opencode_acp::acp
