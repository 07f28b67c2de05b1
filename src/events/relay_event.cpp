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

EventBatch write_batch(std::span<const RelayEvent> events) {
  EventBatch batch;
  batch.body = R"({"events":[)";
  bool first = true;
  for (const auto& event : events) {
    // Each event is written on its own, so that one that cannot be written
    // costs only itself.
    std::size_t mark = batch.body.size();
    if (!first) batch.body.push_back(',');
    json::Writer w(batch.body);
    write_json(w, event);
    if (!w.ok()) {
      batch.body.resize(mark);
      ++batch.left_out;
      continue;
    }
    first = false;
  }
  batch.body += "]}";
  return batch;
}

}  // namespace relay::events
