#include "plugins/opencode_acp/api_error.hpp"

#include <array>

#include "api/types.hpp"
#include "logging.hpp"

namespace relay::plugins::opencode_acp {

namespace {

constexpr std::string_view kTarget = "quorvane_relay::plugins::opencode_acp::http";

struct CodeRow {
  std::string_view text;
  std::string_view debug;
  std::uint16_t status;
};

constexpr std::array<CodeRow, 19> kCodes{{
    {"invalid_request", "InvalidRequest", 400},
    {"empty_prompt", "EmptyPrompt", 400},
    {"invalid_path", "InvalidPath", 400},
    {"not_a_directory", "NotADirectory", 400},
    {"unknown_permission_option", "UnknownPermissionOption", 400},
    {"mount_not_found", "MountNotFound", 404},
    {"path_not_found", "PathNotFound", 404},
    {"session_not_running", "SessionNotRunning", 404},
    {"permission_not_found", "PermissionNotFound", 404},
    {"capacity_reached", "CapacityReached", 409},
    {"prompt_in_flight", "PromptInFlight", 409},
    {"session_running", "SessionRunning", 409},
    {"unsupported_by_agent", "UnsupportedByAgent", 501},
    {"agent_start_failed", "AgentStartFailed", 502},
    {"agent_error", "AgentError", 502},
    {"agent_protocol", "AgentProtocol", 502},
    {"agent_timeout", "AgentTimeout", 504},
    {"internal", "Internal", 500},
    {"unavailable", "Unavailable", 503},
}};

const CodeRow& row(AcpErrorCode code) { return kCodes[static_cast<std::size_t>(code)]; }

using C = AcpErrorCode;

// Indexed by the runtime error's variant, in its declaration order:
// Spawn, CommandNotFound, Write, AgentExited, ProtocolVersion, Unsupported,
// Rpc, Undecodable, Timeout, PromptInFlight, PermissionNotFound,
// UnknownPermissionOption, Encode.
constexpr std::array<C, 13> kSessionTable{
    C::AgentStartFailed, C::AgentStartFailed, C::SessionNotRunning, C::SessionNotRunning, C::AgentProtocol,
    C::UnsupportedByAgent, C::AgentError, C::AgentProtocol, C::AgentTimeout, C::PromptInFlight,
    C::PermissionNotFound, C::UnknownPermissionOption, C::Internal};
constexpr std::array<C, 13> kStartTable{
    C::AgentStartFailed, C::AgentStartFailed, C::AgentStartFailed, C::AgentStartFailed, C::AgentProtocol,
    C::UnsupportedByAgent, C::AgentError, C::AgentProtocol, C::AgentTimeout, C::PromptInFlight,
    C::PermissionNotFound, C::UnknownPermissionOption, C::Internal};
static_assert(std::variant_size_v<acp::AcpError::Kind> == kSessionTable.size());

bool is_agent_side(AcpErrorCode code) { return code >= C::AgentStartFailed; }

// The lack of descriptors, memory or processes that kept an agent from starting, if that was it.
std::optional<Shortage> start_shortage(const acp::AcpError& error) {
  const auto* spawn = error.get<acp::AcpError::Spawn>();
  return spawn ? shortage_of(spawn->error, true) : std::nullopt;
}

}  // namespace

std::string_view to_string(AcpErrorCode code) { return row(code).text; }
std::string_view debug_name(AcpErrorCode code) { return row(code).debug; }
unsigned status_of(AcpErrorCode code) { return row(code).status; }

AcpErrorCode code_for(AgentOperation operation, const acp::AcpError& error) {
  if (start_shortage(error)) return C::Unavailable;
  const auto index = error.kind().index();
  return operation == AgentOperation::Session ? kSessionTable[index] : kStartTable[index];
}

AcpApiError AcpApiError::agent(AcpErrorCode code, acp::AcpError error) {
  if (is_agent_side(code)) {
    RELAY_ERROR(kTarget, "coding agent request failed", log::field("error", error.debug()),
                log::field("code", debug_name(code)));
  }
  std::optional<std::int32_t> rpc_code;
  if (const auto* rpc = error.get<acp::AcpError::Rpc>()) rpc_code = rpc->error.code;
  return AcpApiError{code, error.message(), rpc_code};
}

AcpApiError AcpApiError::agent(AgentOperation operation, acp::AcpError error) {
  const AcpErrorCode code = code_for(operation, error);
  const auto shortage = start_shortage(error);
  AcpApiError out = agent(code, std::move(error));
  if (shortage) out.message = fmt::format("the agent could not be started: {}", shortage_text(*shortage));
  return out;
}

AcpApiError AcpApiError::not_running(std::string_view session_id) {
  return make(AcpErrorCode::SessionNotRunning, fmt::format("no agent runs session '{}' on this relay", session_id));
}

relay::http::Response AcpApiError::into_response() const {
  json::Value detail = json::Value::object();
  detail["code"] = std::string(to_string(code));
  detail["message"] = message;
  if (rpc_code) detail["rpc_code"] = *rpc_code;
  json::Value body = json::Value::object();
  body["error"] = std::move(detail);
  auto answer = relay::http::Response::json(status_of(code), body);
  return code == C::Unavailable ? api::retry_after_shortage(std::move(answer)) : answer;
}

}  // namespace relay::plugins::opencode_acp
