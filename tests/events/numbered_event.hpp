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

namespace relay::events {

inline RelayEvent numbered_event(std::uint64_t seq, std::string session = "ses") {
  return RelayEvent::acp(std::move(session), fmt::format(R"({{"seq":{}}})", seq));
}

// The number of a numbered event; throws for anything else.
inline std::uint64_t seq_of(const RelayEvent& event) {
  return nlohmann::json::parse(std::get<RelayEvent::Acp>(event.kind).envelope.value()).at("seq").get<std::uint64_t>();
}
// The same for an item of a bus or a queue that holds an event.
template <class... Items>
std::uint64_t seq_of(const std::variant<Items...>& item) {
  return seq_of(std::get<RelayEvent>(item));
}

}  // namespace relay::events
