#include "events/relay_event.hpp"

#include <utility>

namespace relay::events {

RelayEvent RelayEvent::acp(std::string session_id, Result<std::string> envelope) {
  return RelayEvent{Acp{std::move(session_id), std::move(envelope)}};
}

void write_json(json::Writer& w, const RelayEvent& event) {
  std::visit(
      [&w](const RelayEvent::Acp& acp) {
        w.begin_object().key("type").string("acp").key("session_id").string(acp.session_id).key("envelope");
        if (acp.envelope) {
          w.raw(*acp.envelope);
        } else {
          w.null();
          w.fail(acp.envelope.error());
        }
        w.end_object();
      },
      event.kind);
}

}  // namespace relay::events
