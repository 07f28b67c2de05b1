#include "events/sink_event.hpp"

namespace relay::events {

std::shared_ptr<SinkEvent> write_sink_event(const RelayEvent& event, std::uint64_t seq) {
  auto shared = std::make_shared<SinkEvent>();
  shared->seq = seq;
  // Room for the envelope and the members around it, so the text holds no more than it needs.
  const std::size_t room = std::visit(
      [](const RelayEvent::Acp& acp) { return acp.session_id.size() + (acp.envelope ? acp.envelope->size() : 0) + 64; },
      event.kind);
  shared->json = json::to_text(event, room);
  return shared;
}

std::uint64_t budget_bytes(const SinkEvent& event) {
  return SinkBudget::kEventOverheadBytes + (event.json ? event.json->capacity() : 0);
}

std::string EventBatch::text() const {
  std::string out;
  out.reserve(bytes);
  for (auto piece : pieces) out += piece;
  return out;
}

EventBatch write_batch(std::span<const SharedSinkEvent> events) {
  EventBatch batch;
  batch.pieces.reserve(2 * events.size() + 2);
  auto add = [&batch](std::string_view piece) {
    batch.pieces.push_back(piece);
    batch.bytes += piece.size();
  };
  add(R"({"events":[)");
  bool first = true;
  for (const auto& event : events) {
    // An event that cannot be written costs only itself.
    if (!event->json) {
      ++batch.left_out;
      continue;
    }
    if (!first) add(",");
    add(*event->json);
    first = false;
  }
  add("]}");
  return batch;
}

}  // namespace relay::events
