#pragma once
// A relay event as the event sinks get it: written once as compact JSON, then
// never changed and shared by every sink queue and batch that holds it, so a
// sink costs a reference per event, not a copy (no sink can tell the
// difference). It keeps its share of the sinks' budget until the last of them
// lets go.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "events/relay_event.hpp"
#include "events/sink_budget.hpp"

namespace relay::events {

struct SinkEvent {
  std::uint64_t seq = 0;     // its place in the fan-out: later events have higher numbers
  Result<std::string> json;  // the event as written, or why it could not be written
  SinkBudget::Share share;   // its bytes, counted once however many hold it
};
using SharedSinkEvent = std::shared_ptr<const SinkEvent>;

// `event` written once, numbered `seq`, with an empty share.
std::shared_ptr<SinkEvent> write_sink_event(const RelayEvent& event, std::uint64_t seq);
// What the event costs the budget: its JSON and the value around it.
std::uint64_t budget_bytes(const SinkEvent& event);

// The body of one delivery to a sink, {"events":[...]} with the events in
// order: pieces that point into the events (which the caller keeps alive while
// the pieces are used), sent one after another and never joined.
struct EventBatch {
  std::vector<std::string_view> pieces;
  std::size_t bytes = 0;     // of all pieces together
  std::size_t left_out = 0;  // events that could not be written (a path that is not valid UTF-8)

  // The pieces joined.
  std::string text() const;
};
EventBatch write_batch(std::span<const SharedSinkEvent> events);

}  // namespace relay::events
