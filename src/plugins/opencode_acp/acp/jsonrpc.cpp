#include "plugins/opencode_acp/acp/jsonrpc.hpp"

#include <fmt/format.h>

#include "json/bind.hpp"
#include "util/quote.hpp"

namespace acp = relay::plugins::opencode_acp::acp;

namespace relay::plugins::opencode_acp::acp {
namespace {

// The exact text of a value, read where it stands.
struct RawText {
  std::string_view text;
};

}  // namespace
}  // namespace relay::plugins::opencode_acp::acp

namespace relay::json {

template <>
struct Binding<acp::RawText> {
  static bool read(Reader& r, acp::RawText& out) { return r.raw_value(out.text); }
};

template <>
struct Binding<acp::AgentMethod> {
  static bool read(Reader& r, acp::AgentMethod& out) {
    auto c = r.peek_ws();
    if (!c) return r.fail_peek(Reader::Code::eof_value);
    if (*c == '"') {
      std::string text;
      if (!json::read(r, text)) return false;
      out = acp::AgentMethod::from(text);
      return true;
    }
    if (!r.ignore_value()) return false;
    r.fail_data("data did not match any variant of untagged enum AgentMethod");
    r.fix_position();
    return false;
  }
};

template <>
struct Binding<acp::RpcError> {
  static constexpr std::string_view name = "Error";
  static constexpr auto members = std::tuple{
      required("code", &acp::RpcError::code), required("message", &acp::RpcError::message),
      member("data", &acp::RpcError::data)};
};

}  // namespace relay::json

namespace relay::plugins::opencode_acp::acp {

namespace {

// The frame as the binding reads it: the same members, the raw texts wrapped.
struct FrameIn {
  std::optional<protocol::RequestId> id;
  std::optional<AgentMethod> method;
  std::optional<RawText> params;
  std::optional<RawText> result;
  std::optional<RpcError> error;
};

struct OutgoingIn {
  std::optional<std::string> method;
  std::optional<RawText> params;
};

}  // namespace
}  // namespace relay::plugins::opencode_acp::acp

namespace relay::json {

template <>
struct Binding<acp::FrameIn> {
  static constexpr std::string_view name = "InboundFrame";
  static constexpr auto members =
      std::tuple{member("id", &acp::FrameIn::id), member("method", &acp::FrameIn::method),
                 member("params", &acp::FrameIn::params), member("result", &acp::FrameIn::result),
                 member("error", &acp::FrameIn::error)};
};

template <>
struct Binding<acp::OutgoingIn> {
  static constexpr std::string_view name = "OutgoingFrame";
  static constexpr auto members =
      std::tuple{member("method", &acp::OutgoingIn::method), member("params", &acp::OutgoingIn::params)};
};

}  // namespace relay::json

namespace relay::plugins::opencode_acp::acp {

// ---- writing ---------------------------------------------------------------------------

namespace jsonrpc::detail {

void open(json::Writer& w, std::string& out) {
  out.reserve(128);
  w.begin_object().key("jsonrpc").string("2.0");
}

void id(json::Writer& w, const protocol::RequestId& id) {
  w.key("id");
  protocol::write_json(w, id);
}

void error(json::Writer& w, const RpcError& error) {
  w.begin_object().key("code").number(error.code).key("message").string(error.message);
  if (error.data) w.key("data").value(*error.data);
  w.end_object();
}

Result<std::string> close(json::Writer& w, std::string& out) {
  w.end_object();
  if (auto s = w.status(); !s) return std::unexpected(std::move(s).error());
  return std::move(out);
}

}  // namespace jsonrpc::detail

namespace jsonrpc {

Result<std::string> response(const protocol::RequestId& id, std::nullptr_t) {
  std::string out;
  json::Writer w(out);
  detail::open(w, out);
  detail::id(w, id);
  w.key("result").null();
  return detail::close(w, out);
}

Result<std::string> response(const protocol::RequestId& id, const RpcError& error) {
  std::string out;
  json::Writer w(out);
  detail::open(w, out);
  detail::id(w, id);
  w.key("error");
  detail::error(w, error);
  return detail::close(w, out);
}

}  // namespace jsonrpc

// ---- reading ---------------------------------------------------------------------------

AgentMethod AgentMethod::from(std::string_view text) {
  if (text == "session/update") return {Kind::SessionUpdate, {}};
  if (text == "session/request_permission") return {Kind::RequestPermission, {}};
  if (text == "$/cancel_request") return {Kind::CancelRequest, {}};
  return {Kind::Unsupported, std::string(text)};
}

std::string_view AgentMethod::text() const {
  switch (kind) {
    case Kind::SessionUpdate: return "session/update";
    case Kind::RequestPermission: return "session/request_permission";
    case Kind::CancelRequest: return "$/cancel_request";
    case Kind::Unsupported: break;
  }
  return unsupported;
}

std::string AgentMethod::debug() const {
  switch (kind) {
    case Kind::SessionUpdate: return "SessionUpdate";
    case Kind::RequestPermission: return "RequestPermission";
    case Kind::CancelRequest: return "CancelRequest";
    case Kind::Unsupported: break;
  }
  return fmt::format("Unsupported({})", util::debug_quoted(unsupported));
}

std::expected<InboundFrame, json::ReadError> InboundFrame::read(std::string_view line) {
  auto in = json::from_text<FrameIn>(line);
  if (!in) return std::unexpected(std::move(in.error()));
  InboundFrame frame;
  frame.id = std::move(in->id);
  frame.method = std::move(in->method);
  if (in->params) frame.params = in->params->text;
  if (in->result) frame.result = in->result->text;
  frame.error = std::move(in->error);
  return frame;
}

std::string InboundError::message() const {
  if (auto* e = std::get_if<json::ReadError>(&kind)) return fmt::format("the line is not valid JSON-RPC: {}", e->message());
  return "the message has neither a method nor an id";
}

std::string InboundError::debug() const {
  if (auto* e = std::get_if<json::ReadError>(&kind)) return fmt::format("Json({})", e->debug());
  return "Unaddressed";
}

std::expected<Inbound, InboundError> Inbound::parse(std::string_view line) {
  auto frame = InboundFrame::read(line);
  if (!frame) return std::unexpected(InboundError{std::move(frame.error())});
  constexpr std::string_view kNull = "null";
  if (frame->method && frame->id)
    return Inbound{Request{std::move(*frame->id), std::move(*frame->method), frame->params.value_or(kNull)}};
  if (frame->method) return Inbound{Notification{std::move(*frame->method), frame->params.value_or(kNull)}};
  if (frame->id) {
    ResponseOutcome outcome = frame->error ? ResponseOutcome(std::move(*frame->error))
                                           : ResponseOutcome(frame->result.value_or(kNull));
    return Inbound{Response{std::move(*frame->id), std::move(outcome)}};
  }
  return std::unexpected(InboundError{InboundError::Unaddressed{}});
}

std::expected<OutgoingFrame, json::ReadError> OutgoingFrame::read(std::string_view line) {
  json::Reader r(line);
  auto c = r.peek_ws();
  if (c != '{') {  // an object only, not the array form
    if (!c) r.fail_peek(json::Reader::Code::eof_value);
    else {
      r.fail_invalid_type("struct OutgoingFrame");
      r.fix_position();
    }
    return std::unexpected(r.take_error());
  }
  auto in = json::from_text<OutgoingIn>(line);
  if (!in) return std::unexpected(std::move(in.error()));
  OutgoingFrame frame;
  frame.method = std::move(in->method);
  if (in->params) frame.params = in->params->text;
  return frame;
}

}  // namespace relay::plugins::opencode_acp::acp
