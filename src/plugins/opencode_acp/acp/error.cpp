#include "plugins/opencode_acp/acp/error.hpp"

#include <fmt/format.h>

#include "util/quote.hpp"

namespace relay::plugins::opencode_acp::acp {

std::string_view to_string(AgentCapability capability) {
  return capability == AgentCapability::LoadSession ? "loading a session" : "listing sessions";
}

std::string_view debug_name(AgentCapability capability) {
  return capability == AgentCapability::LoadSession ? "LoadSession" : "ListSessions";
}

std::string RpcError::display() const {
  std::string out = message.empty() ? fmt::format("{}", code) : message;
  if (data) out += ": " + data->dump(2, ' ', false, json::Value::error_handler_t::replace);
  return out;
}

std::string RpcError::debug() const {
  return fmt::format("Error {{ code: {}, message: {}, data: {} }}", code, util::debug_quoted(message),
                     data ? fmt::format("Some({})", data->dump(-1, ' ', false, json::Value::error_handler_t::replace))
                          : std::string("None"));
}

RpcError method_not_found() { return RpcError{-32601, "Method not found", std::nullopt}; }
RpcError invalid_params() { return RpcError{-32602, "Invalid params", std::nullopt}; }
RpcError request_cancelled() { return RpcError{-32800, "Request cancelled", std::nullopt}; }

namespace {

// An operating-system error as logs show it.
std::string debug_io(const Error& error) {
  if (error.os_code() != 0) return fmt::format("Os {{ code: {}, message: {} }}", error.os_code(),
                                               util::debug_quoted(error.message()));
  return fmt::format("Custom {{ error: {} }}", util::debug_quoted(error.message()));
}

struct Display {
  std::string operator()(const AcpError::Spawn& e) const {
    return fmt::format("the agent could not be started: {}", e.error.message());
  }
  std::string operator()(const AcpError::CommandNotFound& e) const {
    return fmt::format(
        "`{}` was not found on this Relay's PATH; run `quorvane-relay config set opencode_acp.{}.command <full "
        "path>`",
        e.command, config::to_string(e.kind));
  }
  std::string operator()(const AcpError::Write& e) const {
    return fmt::format("writing to the agent failed: {}", e.error.message());
  }
  std::string operator()(const AcpError::AgentExited&) const { return "the agent process has exited"; }
  std::string operator()(const AcpError::ProtocolVersion& e) const {
    return fmt::format("the agent speaks ACP protocol version {}; version 1 is required", e.version);
  }
  std::string operator()(const AcpError::Unsupported& e) const {
    return fmt::format("the agent does not support {}", to_string(e.capability));
  }
  std::string operator()(const AcpError::Rpc& e) const {
    return fmt::format("the agent refused {}: {}", e.method, e.error.display());
  }
  std::string operator()(const AcpError::Undecodable& e) const {
    return fmt::format("the agent's answer to {} could not be read: {}", e.method, e.source.message());
  }
  std::string operator()(const AcpError::Timeout& e) const {
    return fmt::format("the agent did not answer {} within {} seconds", e.method, e.secs);
  }
  std::string operator()(const AcpError::PromptInFlight&) const {
    return "a prompt is already running in this session";
  }
  std::string operator()(const AcpError::PermissionNotFound&) const {
    return "the agent has no pending permission request with that id";
  }
  std::string operator()(const AcpError::UnknownPermissionOption&) const {
    return "that option was not offered for this permission request";
  }
  std::string operator()(const AcpError::Encode& e) const {
    return fmt::format("a message for the agent could not be encoded: {}", e.error.message());
  }
};

struct Debug {
  std::string operator()(const AcpError::Spawn& e) const { return fmt::format("Spawn({})", debug_io(e.error)); }
  std::string operator()(const AcpError::CommandNotFound& e) const {
    return fmt::format("CommandNotFound {{ kind: {}, command: {} }}", config::debug_name(e.kind),
                       util::debug_quoted(e.command));
  }
  std::string operator()(const AcpError::Write& e) const { return fmt::format("Write({})", debug_io(e.error)); }
  std::string operator()(const AcpError::AgentExited&) const { return "AgentExited"; }
  std::string operator()(const AcpError::ProtocolVersion& e) const {
    return fmt::format("ProtocolVersion({})", e.version);
  }
  std::string operator()(const AcpError::Unsupported& e) const {
    return fmt::format("Unsupported({})", debug_name(e.capability));
  }
  std::string operator()(const AcpError::Rpc& e) const {
    return fmt::format("Rpc {{ method: {}, error: {} }}", util::debug_quoted(e.method), e.error.debug());
  }
  std::string operator()(const AcpError::Undecodable& e) const {
    return fmt::format("Undecodable {{ method: {}, source: {} }}", util::debug_quoted(e.method),
                       e.source.debug());
  }
  std::string operator()(const AcpError::Timeout& e) const {
    return fmt::format("Timeout {{ method: {}, secs: {} }}", util::debug_quoted(e.method), e.secs);
  }
  std::string operator()(const AcpError::PromptInFlight&) const { return "PromptInFlight"; }
  std::string operator()(const AcpError::PermissionNotFound&) const { return "PermissionNotFound"; }
  std::string operator()(const AcpError::UnknownPermissionOption&) const { return "UnknownPermissionOption"; }
  std::string operator()(const AcpError::Encode& e) const {
    return fmt::format("Encode(Error({}))", util::debug_quoted(e.error.message()));
  }
};

}  // namespace

std::string AcpError::message() const { return std::visit(Display{}, kind_); }
std::string AcpError::debug() const { return std::visit(Debug{}, kind_); }

}  // namespace relay::plugins::opencode_acp::acp
