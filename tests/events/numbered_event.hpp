#pragma once
// Relay events told apart by a number, for the tests of the bus, the sink
// queues and delivery, which carry envelopes without looking into them: the
// envelope is {"seq":n}, numbered as a session numbers its events.

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "events/relay_event.hpp"
#include "events/sink_event.hpp"

namespace relay::events {

inline RelayEvent numbered_event(std::uint64_t seq, std::string session = "ses") {
  return RelayEvent::acp(std::move(session), fmt::format(R"({{"seq":{}}})", seq));
}
// The same as the sinks' queues hold it (its fan-out number is `seq` too), counted against no budget.
inline SharedSinkEvent shared_event(std::uint64_t seq) { return write_sink_event(numbered_event(seq), seq); }

// The number of a numbered event; throws for anything else.
inline std::uint64_t seq_of(const RelayEvent& event) {
  return nlohmann::json::parse(std::get<RelayEvent::Acp>(event.kind).envelope.value()).at("seq").get<std::uint64_t>();
}
inline std::uint64_t seq_of(const SharedSinkEvent& event) {
  return nlohmann::json::parse(event->json.value()).at("envelope").at("seq").get<std::uint64_t>();
}
// The same for an item of a bus or a queue that holds an event.
template <class... Items>
std::uint64_t seq_of(const std::variant<Items...>& item) {
  if constexpr ((std::is_same_v<Items, SharedSinkEvent> || ...)) return seq_of(std::get<SharedSinkEvent>(item));
  else return seq_of(std::get<RelayEvent>(item));
}

}  // namespace relay::events
