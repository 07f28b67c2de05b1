#pragma once
// Control events of a coding-agent session, stamped with their sequence number
// and time. The event kinds themselves are not typed yet: the event is carried
// as its JSON value.

#include <cstdint>

#include "json/bind.hpp"
#include "util/time.hpp"

namespace relay::plugins::opencode_acp::acp {

// One stamped event, written {"seq":...,"at":...,"event":...}.
struct AgentControlEnvelope {
  std::uint64_t seq = 0;     // sequence number within the session
  util::UtcTime at{};        // when the session stamped the event
  json::Value event;         // the event's JSON form
  bool operator==(const AgentControlEnvelope&) const = default;
};

// The envelope's JSON object; "at" is RFC 3339 UTC with "Z" and the shortest exact fraction.
json::Value to_json(const AgentControlEnvelope& envelope);

}  // namespace relay::plugins::opencode_acp::acp

template <>
struct relay::json::Binding<relay::plugins::opencode_acp::acp::AgentControlEnvelope> {
  static Value write(const relay::plugins::opencode_acp::acp::AgentControlEnvelope& e) {
    return relay::plugins::opencode_acp::acp::to_json(e);
  }
};
