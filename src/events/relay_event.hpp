#pragma once
// What the relay tells remote listeners about work on this machine. The relay
// only writes these; it never reads them back. The bus knows no producer's
// types: each event carries its body as the producer wrote it, once, in
// compact JSON. The sinks get each event written once and shared
// (events/sink_event.hpp).

#include <string>
#include <variant>

#include "error.hpp"
#include "json/writer.hpp"

namespace relay::events {

// A relay event: a tagged record with one kind today. Copies are deep.
struct RelayEvent {
  // An event of a coding-agent session.
  struct Acp {
    std::string session_id;
    // The session's envelope as one compact JSON value, or why it could not be
    // written; an event without one is never written.
    Result<std::string> envelope;
    bool operator==(const Acp&) const = default;
  };

  std::variant<Acp> kind;

  // A coding-agent session event.
  static RelayEvent acp(std::string session_id, Result<std::string> envelope);

  bool operator==(const RelayEvent&) const = default;
};

// {"type":"acp","session_id":...,"envelope":{...}}, members in that order; an
// envelope that could not be written is the writer's failure.
void write_json(json::Writer& w, const RelayEvent& event);

}  // namespace relay::events
