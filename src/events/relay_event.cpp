#include "events/relay_event.hpp"

#include <utility>

namespace relay::events {

RelayEvent RelayEvent::acp(std::string session_id, plugins::opencode_acp::acp::AgentControlEnvelope envelope) {
  return RelayEvent{Acp{std::move(session_id), std::move(envelope)}};
}

json::Value to_json(const RelayEvent& event) {
  return std::visit(
      [](const RelayEvent::Acp& acp) {
        json::Value out = json::Value::object();
        out["type"] = "acp";
        out["session_id"] = acp.session_id;
        out["envelope"] = plugins::opencode_acp::acp::to_json(acp.envelope);
        return out;
      },
      event.kind);
}

json::Value to_json(const EventBatch& batch) {
  json::Value events = json::Value::array();
  for (const auto& event : batch.events) events.push_back(to_json(event));
  json::Value out = json::Value::object();
  out["events"] = std::move(events);
  return out;
}

}  // namespace relay::events
