#include "plugins/opencode_acp/acp/session_sink.hpp"

#include <type_traits>
#include <utility>

#include "events/relay_event.hpp"
#include "json/writer.hpp"
#include "logging.hpp"
#include "util/time.hpp"

namespace relay::plugins::opencode_acp::acp {

namespace {
constexpr std::string_view kTarget = "quorvane_relay::plugins::opencode_acp::acp::session";
}  // namespace

events::RelayEvent relay_event(std::string session_id, const AgentControlEnvelope& envelope) {
  return events::RelayEvent::acp(std::move(session_id), json::to_text(envelope));
}

AcpSessionSink::AcpSessionSink(events::RelayEventBus events, LiveSessions live, std::size_t log_max_bytes)
    : state_(log_max_bytes), events_(std::move(events)), live_(std::move(live)) {}

AcpSessionSink::AcpSessionSink(AcpSessionSink&& other) noexcept
    : state_(std::move(other.state_)),
      events_(other.events_),
      live_(other.live_),
      session_id_(std::move(other.session_id_)),
      counted_(std::exchange(other.counted_, false)) {}

AcpSessionSink::~AcpSessionSink() {
  if (counted_ && live_) live_->fetch_sub(1);
}

std::uint64_t AcpSessionSink::emit(AgentControlEvent event) {
  using E = AgentControlEvent;
  if (std::holds_alternative<E::SessionOpened>(event.kind) && !counted_) {
    if (live_) live_->fetch_add(1);
    counted_ = true;
  } else if (std::holds_alternative<E::AgentExited>(event.kind) && counted_) {
    if (live_) live_->fetch_sub(1);
    counted_ = false;
  }
  const AgentControlEnvelope envelope = state_.record(std::move(event), util::utc_now());
  const std::uint64_t seq = envelope.seq;
  if (session_id_) {
    events_.publish(relay_event(*session_id_, envelope));
  } else {
    RELAY_ERROR(kTarget, "an ACP event was emitted before its session was named", log::field("seq", seq));
  }
  return seq;
}

}  // namespace relay::plugins::opencode_acp::acp
