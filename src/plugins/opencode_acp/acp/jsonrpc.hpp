#pragma once
// The JSON-RPC 2.0 envelope of the Agent Client Protocol: the only place that
// knows it.
//
// Outgoing messages (requests, the one notification, answers to the agent's
// requests) are written compactly, straight from the typed records into one
// buffer, members in the order "jsonrpc", "id", "method", "params" (or
// "result"/"error"). Incoming lines are read into an `InboundFrame` that keeps
// "params" and "result" as the exact text of the line, and classified by
// `Inbound::parse`; the receiver reads that text once, as the record its
// method calls for (`decode` for answers, protocol::from_json for the rest).
// No text here carries a line end: the transport adds and removes it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "plugins/opencode_acp/acp/error.hpp"
#include "plugins/opencode_acp/acp/protocol.hpp"

namespace relay::plugins::opencode_acp::acp {

// ---- the relay's requests ---------------------------------------------------------

// Each request record names its method and the answer record that `decode` reads.
template <class Request>
struct AcpCall;

template <>
struct AcpCall<protocol::InitializeRequest> {
  static constexpr std::string_view method = "initialize";
  using Response = protocol::InitializeResponse;
};
template <>
struct AcpCall<protocol::NewSessionRequest> {
  static constexpr std::string_view method = "session/new";
  using Response = protocol::NewSessionResponse;
};
template <>
struct AcpCall<protocol::LoadSessionRequest> {
  static constexpr std::string_view method = "session/load";
  using Response = protocol::LoadSessionResponse;
};
template <>
struct AcpCall<protocol::PromptRequest> {
  static constexpr std::string_view method = "session/prompt";
  using Response = protocol::PromptResponse;
};
// Only whether the answer is an error counts; its result is not read.
template <>
struct AcpCall<protocol::CloseSessionRequest> {
  static constexpr std::string_view method = "session/close";
  using Response = void;
};
template <>
struct AcpCall<protocol::ListSessionsRequest> {
  static constexpr std::string_view method = "session/list";
  using Response = protocol::ListSessionsResponse;
};
template <>
struct AcpCall<protocol::SetSessionConfigOptionRequest> {
  static constexpr std::string_view method = "session/set_config_option";
  using Response = protocol::SetSessionConfigOptionResponse;
};

// The method name of the relay's one notification.
inline constexpr std::string_view kCancelMethod = "session/cancel";

// The outcome of an answer from the agent: its error object, or the exact
// text of its result ("null" when it had none), a view into the line read.
using ResponseOutcome = std::variant<RpcError, std::string_view>;

namespace jsonrpc {

namespace detail {
void open(json::Writer& w, std::string& out);
void id(json::Writer& w, const protocol::RequestId& id);
void error(json::Writer& w, const RpcError& error);
Result<std::string> close(json::Writer& w, std::string& out);
}  // namespace detail

// {"jsonrpc":"2.0","id":...,"method":...,"params":...}. An id is a number for
// every request of the relay, except the text id of a title rename.
template <class Request>
Result<std::string> request(const protocol::RequestId& id, const Request& params) {
  std::string out;
  json::Writer w(out);
  detail::open(w, out);
  detail::id(w, id);
  w.key("method").string(AcpCall<Request>::method).key("params");
  write_json(w, params);
  return detail::close(w, out);
}
template <class Request>
Result<std::string> request(std::int64_t id, const Request& params) {
  return request(protocol::RequestId::number(id), params);
}

// {"jsonrpc":"2.0","method":...,"params":...}.
template <class Params>
Result<std::string> notification(std::string_view method, const Params& params) {
  std::string out;
  json::Writer w(out);
  detail::open(w, out);
  w.key("method").string(method).key("params");
  write_json(w, params);
  return detail::close(w, out);
}

// {"jsonrpc":"2.0","id":...,"result":...}: the agent's id exactly as it sent it.
template <class Result_>
Result<std::string> response(const protocol::RequestId& id, const Result_& result) {
  std::string out;
  json::Writer w(out);
  detail::open(w, out);
  detail::id(w, id);
  w.key("result");
  write_json(w, result);
  return detail::close(w, out);
}
// The empty answer: "result" null.
Result<std::string> response(const protocol::RequestId& id, std::nullptr_t);
// {"jsonrpc":"2.0","id":...,"error":{"code":...,"message":...[,"data":...]}}.
Result<std::string> response(const protocol::RequestId& id, const RpcError& error);

}  // namespace jsonrpc

// A writing failure of the three writers, as the callers report it.
inline AcpError encode_error(Error error) { return AcpError::Encode{std::move(error)}; }

// Reads an answer to a request of type Request: an error answer gives `Rpc`,
// a result that is not the answer record gives `Undecodable`, both with the
// request's method.
template <class Request>
std::expected<typename AcpCall<Request>::Response, AcpError> decode(const ResponseOutcome& outcome) {
  using Response = typename AcpCall<Request>::Response;
  std::string method(AcpCall<Request>::method);
  if (auto* error = std::get_if<RpcError>(&outcome))
    return std::unexpected(AcpError(AcpError::Rpc{std::move(method), *error}));
  if constexpr (std::is_void_v<Response>) {
    return {};
  } else {
    auto read = protocol::from_json<Response>(std::get<std::string_view>(outcome));
    if (!read) return std::unexpected(AcpError(AcpError::Undecodable{std::move(method), std::move(read.error())}));
    return std::move(*read);
  }
}

// ---- what the agent writes ------------------------------------------------------------

// The method of a message from the agent; exact, case-sensitive comparison.
struct AgentMethod {
  enum class Kind { SessionUpdate, RequestPermission, CancelRequest, Unsupported };
  Kind kind = Kind::Unsupported;
  std::string unsupported;  // the method text, for Unsupported only

  static AgentMethod from(std::string_view text);
  // "session/update", "session/request_permission", "$/cancel_request", or the unsupported text.
  std::string_view text() const;
  // The variant's name; `Unsupported("x")` for another method.
  std::string debug() const;
  bool operator==(const AgentMethod&) const = default;
};

// One line of the agent read as a JSON object (or as an array of these five
// members in order). Unknown members are ignored ("jsonrpc" is neither required
// nor checked), a member that is null counts as absent, and a repeated member
// makes the line unreadable. `params` and `result` are views of the line.
struct InboundFrame {
  std::optional<protocol::RequestId> id;  // an integer that fits 64 bits signed, or a text
  std::optional<AgentMethod> method;
  std::optional<std::string_view> params;
  std::optional<std::string_view> result;
  std::optional<RpcError> error;

  // Exactly one JSON value and white space around it.
  static std::expected<InboundFrame, json::ReadError> read(std::string_view line);
};

// Why a line is not a JSON-RPC message.
struct InboundError {
  struct Unaddressed {};
  std::variant<json::ReadError, Unaddressed> kind;

  // "the line is not valid JSON-RPC: {}" or "the message has neither a method nor an id".
  std::string message() const;
  // `Json(<reader error>)` or `Unaddressed`.
  std::string debug() const;
};

// A classified message from the agent. Texts are views of the line parsed.
struct Inbound {
  struct Request {
    protocol::RequestId id;
    AgentMethod method;
    std::string_view params;  // "null" when the line had none
  };
  struct Notification {
    AgentMethod method;
    std::string_view params;  // "null" when the line had none
  };
  struct Response {
    protocol::RequestId id;
    ResponseOutcome outcome;  // the error when there is one, even beside a result
  };
  std::variant<Request, Notification, Response> kind;

  // Reads one line (without its line end): method and id make a request, a
  // method alone a notification, an id alone a response.
  static std::expected<Inbound, InboundError> parse(std::string_view line);
};

// What the Oh My Pi client reads of each line the relay sends to its agent.
// Every member but these two is ignored; the line must be an object, with no
// repeated member and a text (or null) method.
struct OutgoingFrame {
  std::optional<std::string> method;
  std::optional<std::string_view> params;  // a view of the line

  static std::expected<OutgoingFrame, json::ReadError> read(std::string_view line);
};

}  // namespace relay::plugins::opencode_acp::acp
