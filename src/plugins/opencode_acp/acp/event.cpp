#include "plugins/opencode_acp/acp/event.hpp"

namespace relay::plugins::opencode_acp::acp {

json::Value to_json(const AgentControlEnvelope& envelope) {
  json::Value out = json::Value::object();
  out["seq"] = envelope.seq;
  out["at"] = util::format_rfc3339(envelope.at, util::TimeStyle::z_auto);
  out["event"] = envelope.event;
  return out;
}

}  // namespace relay::plugins::opencode_acp::acp
