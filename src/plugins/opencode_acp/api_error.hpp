#pragma once
// The errors of the coding-agent routes: nineteen fixed codes, each with one
// status, and their own body {"error":{"code","message","rpc_code"?}}, which
// these routes answer for every failure (never the plugins' common body).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "plugins/opencode_acp/acp/error.hpp"

namespace relay::plugins::opencode_acp {

enum class AcpErrorCode : std::uint8_t {
  InvalidRequest,           // 400
  EmptyPrompt,              // 400
  InvalidPath,              // 400
  NotADirectory,            // 400
  UnknownPermissionOption,  // 400
  MountNotFound,            // 404
  PathNotFound,             // 404
  SessionNotRunning,        // 404
  PermissionNotFound,       // 404
  CapacityReached,          // 409
  PromptInFlight,           // 409
  SessionRunning,           // 409
  UnsupportedByAgent,       // 501
  AgentStartFailed,         // 502
  AgentError,               // 502
  AgentProtocol,            // 502
  AgentTimeout,             // 504
  Internal,                 // 500
  Unavailable,              // 503 with Retry-After: the system lacked descriptors, memory or processes
};

// The JSON text: "invalid_request", "empty_prompt", ...
std::string_view to_string(AcpErrorCode code);
// The variant's name, as log fields show it: "InvalidRequest", ...
std::string_view debug_name(AcpErrorCode code);
// The code's one HTTP status.
unsigned status_of(AcpErrorCode code);

// Which runtime failure a route met, for the choice of code: operations on a
// running session, or the start of an agent process (starting and reopening
// a session, listing stored sessions). They differ where the agent's input
// failed or the agent exited: the session is gone (404), or the start failed (502).
enum class AgentOperation { Session, Start };

// The code for a runtime error met by that kind of operation (Unavailable for
// an agent that could not be started for lack of descriptors, memory or processes).
AcpErrorCode code_for(AgentOperation operation, const acp::AcpError& error);

struct AcpApiError {
  AcpErrorCode code = AcpErrorCode::Internal;
  std::string message;
  std::optional<std::int32_t> rpc_code;  // the agent's JSON-RPC error code, when it refused a call

  // A refusal of the relay's own, without `rpc_code`; nothing is logged.
  static AcpApiError make(AcpErrorCode code, std::string message) { return {code, std::move(message), {}}; }
  // The runtime error under `code`: its text as the message, the agent's code
  // as `rpc_code` for a refused call. The five codes of failures on the
  // agent's side (502, 504, 500) are logged at ERROR "coding agent request
  // failed" with the error's and the code's debug forms.
  static AcpApiError agent(AcpErrorCode code, acp::AcpError error);
  // `agent` with the code that `code_for` chooses; Unavailable with the relay's
  // own text "the agent could not be started: too many open files" (or the
  // shortage it was), never the system's.
  static AcpApiError agent(AgentOperation operation, acp::AcpError error);
  // 404 "no agent runs session '{}' on this relay" with the id as the request named it.
  static AcpApiError not_running(std::string_view session_id);

  // The code's status with the error body as compact JSON (Unavailable with Retry-After).
  relay::http::Response into_response() const;
  bool operator==(const AcpApiError&) const = default;
};

}  // namespace relay::plugins::opencode_acp
