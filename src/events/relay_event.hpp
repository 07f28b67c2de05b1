#pragma once
// What the relay tells remote listeners about work on this machine, and the
// batch that carries such events to an event sink. The relay only writes
// these; it never reads them back.

#include <span>
#include <string>
#include <variant>

#include "json/bind.hpp"
#include "plugins/opencode_acp/acp/event.hpp"

namespace relay::events {

// A relay event: a tagged record with one kind today. Copies are deep.
struct RelayEvent {
  // An event of a coding-agent session.
  struct Acp {
    std::string session_id;
    plugins::opencode_acp::acp::AgentControlEnvelope envelope;
    bool operator==(const Acp&) const = default;
  };

  std::variant<Acp> kind;

  // A coding-agent session event.
  static RelayEvent acp(std::string session_id, plugins::opencode_acp::acp::AgentControlEnvelope envelope);

  bool operator==(const RelayEvent&) const = default;
};

// {"type":"acp","session_id":...,"envelope":{...}}, members in that order.
json::Value to_json(const RelayEvent& event);

// The body of one delivery to a sink; it refers to events held elsewhere.
struct EventBatch {
  std::span<const RelayEvent> events;
};

// {"events":[...]} with the events in order.
json::Value to_json(const EventBatch& batch);

}  // namespace relay::events

template <>
struct relay::json::Binding<relay::events::RelayEvent> {
  static Value write(const relay::events::RelayEvent& e) { return relay::events::to_json(e); }
};
template <>
struct relay::json::Binding<relay::events::EventBatch> {
  static Value write(const relay::events::EventBatch& b) { return relay::events::to_json(b); }
};
