#pragma once
// The one error of the coding-agent runtime, and the optional agent
// capabilities an operation can find missing.
//
// `message()` is the sentence people read (the coding-agent API puts it into
// its error body); `debug()` is the form written into log fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/model.hpp"
#include "error.hpp"
#include "json/reader.hpp"

namespace relay::plugins::opencode_acp::acp {

// An optional capability that the agent did not advertise.
enum class AgentCapability { LoadSession, ListSessions };

// "loading a session", "listing sessions".
std::string_view to_string(AgentCapability capability);
// "LoadSession", "ListSessions".
std::string_view debug_name(AgentCapability capability);

// A JSON-RPC error object: the agent's answer to a refused call, or one the
// relay sends back to the agent.
struct RpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<json::Value> data;  // absent when the member was not sent (or was null)

  // The message, or the code when the message is empty; then ": " and the
  // data as indented JSON when there is data.
  std::string display() const;
  std::string debug() const;
  bool operator==(const RpcError&) const = default;
};

// The error objects the relay sends to the agent.
RpcError method_not_found();   // -32601 "Method not found"
RpcError invalid_params();     // -32602 "Invalid params"
RpcError request_cancelled();  // -32800 "Request cancelled"

class AcpError {
 public:
  // The agent process could not be created, or has no piped standard streams.
  struct Spawn {
    Error error;  // the operating system's error
  };
  // The configured program was not found.
  struct CommandNotFound {
    config::AgentKind kind;
    std::string command;  // exactly as configured
  };
  // Writing a line to the agent failed.
  struct Write {
    Error error;
  };
  // The agent's input is closed, it ended while an answer was awaited, or the session's actor has ended.
  struct AgentExited {};
  // The agent announced a protocol version other than 1.
  struct ProtocolVersion {
    std::uint16_t version = 0;
  };
  struct Unsupported {
    AgentCapability capability;
  };
  // The agent answered a call with an error.
  struct Rpc {
    std::string method;
    RpcError error;
  };
  // The agent's answer does not fit the answer of the call.
  struct Undecodable {
    std::string method;
    json::ReadError source;
  };
  struct Timeout {
    std::string method;
    std::uint64_t secs = 0;
  };
  struct PromptInFlight {};
  struct PermissionNotFound {};
  struct UnknownPermissionOption {};
  // A message for the agent could not be written as JSON.
  struct Encode {
    Error error;
  };

  using Kind = std::variant<Spawn, CommandNotFound, Write, AgentExited, ProtocolVersion, Unsupported, Rpc,
                            Undecodable, Timeout, PromptInFlight, PermissionNotFound, UnknownPermissionOption,
                            Encode>;

  template <class K>
    requires std::is_constructible_v<Kind, K&&>
  AcpError(K kind) : kind_(std::move(kind)) {}

  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind_);
  }
  template <class K>
  const K* get() const {
    return std::get_if<K>(&kind_);
  }

  // The sentence for people, e.g. "the agent did not answer session/list within 60 seconds".
  std::string message() const;
  // The variant's name and its fields, e.g. `Timeout { method: "session/list", secs: 60 }`.
  std::string debug() const;

 private:
  Kind kind_;
};

}  // namespace relay::plugins::opencode_acp::acp
