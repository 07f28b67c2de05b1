#include "dynamic_connector/messages.hpp"

#include <array>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/bind.hpp"
#include "json/writer.hpp"

namespace relay::dynamic_connector {

namespace {

// ---- writing -------------------------------------------------------------------

// Every kind is written straight into its text, "type" first.
void write_headers(json::Writer& w, const HeaderPairs& headers) {
  w.begin_array();
  for (const auto& [name, value] : headers) w.begin_array().string(name).string(value).end_array();
  w.end_array();
}

void write_kind(json::Writer& w, const ClientMessage::Hello& m) {
  w.key("type").string("hello");
  w.key("relay_identity_id").string(m.relay_identity_id);
  w.key("machine_id").string(m.machine_id);
  w.key("public_key_alg").string(m.public_key_alg);
  w.key("version").string(m.version);
  w.key("capabilities").value(m.capabilities);
}

void write_kind(json::Writer& w, const ClientMessage::Authenticate& m) {
  w.key("type").string("authenticate").key("signature").string(m.signature);
}

void write_kind(json::Writer& w, const ClientMessage::Heartbeat& m) {
  w.key("type").string("heartbeat");
  w.key("session_generation").number(m.session_generation);
  w.key("sent_at").string(m.sent_at);
  w.key("capabilities").value(m.capabilities);
}

void write_kind(json::Writer& w, const ClientMessage::Response& m) {
  w.key("type").string("response");
  w.key("id").string(m.id);
  w.key("status").number(m.status);
  w.key("headers");
  write_headers(w, m.headers);
  w.key("body_base64").string(m.body_base64);
}

void write_kind(json::Writer& w, const ClientMessage::Error& m) {
  w.key("type").string("error").key("id").string(m.id).key("message").string(m.message);
}

void write_kind(json::Writer& w, const ClientMessage::Event& m) {
  w.key("type").string("event").key("event");
  events::write_json(w, m.event);
}

// Room for the members around a response's body, so the text is sized once.
std::size_t reserve_for(const ClientMessage& message) {
  std::size_t n = 256;
  if (auto* r = std::get_if<ClientMessage::Response>(&message.kind)) {
    n += r->body_base64.size() + r->id.size();
    for (const auto& [name, value] : r->headers) n += name.size() + value.size() + 8;
  }
  return n;
}

// ---- reading -------------------------------------------------------------------

// One element of "headers": an array of exactly two strings, name first.
struct HeaderPairIn {
  std::pair<std::string, std::string> pair;
};

bool read_pair(json::Reader& r, HeaderPairIn& in) {
  auto& out = in.pair;
  auto c = r.peek_ws();
  if (!c) return r.fail_peek(json::Reader::Code::eof_value);
  if (*c != '[') {
    bool ok = r.fail_invalid_type("a header pair");
    r.fix_position();
    return ok;
  }
  if (!r.enter()) return false;
  r.eat();
  std::string* slots[] = {&out.first, &out.second};
  bool first = true;
  bool ok = true;
  std::size_t count = 0;
  while (ok) {
    auto next = r.next_element(first);
    if (next != json::Reader::Next::item) {
      ok = next == json::Reader::Next::end;
      break;
    }
    if (count == 2) {
      ok = r.fail_data("invalid length 3, expected a header pair of 2 elements");
      break;
    }
    r.push_index(count);
    ok = json::read(r, *slots[count]);
    r.pop();
    ++count;
  }
  if (ok && count < 2)
    ok = r.fail_data(fmt::format("invalid length {}, expected a header pair of 2 elements", count));
  r.leave();
  bool closed = r.end_array(ok);
  if (!ok) {
    r.fix_position();
    return false;
  }
  return closed;
}

// Each kind reads into a private record whose members are the public struct's
// fields, so the binding is seen by this file alone.
struct ChallengeIn : Challenge {};
struct AuthenticatedIn : Authenticated {};
struct BrokerErrorIn : BrokerError {};
struct BrokerRequestIn : BrokerRequest {
  std::vector<HeaderPairIn> header_list;
};

}  // namespace

}  // namespace relay::dynamic_connector

namespace relay::json {

namespace dc = relay::dynamic_connector;

template <>
struct Binding<dc::HeaderPairIn> {
  static bool read(Reader& r, dc::HeaderPairIn& out) { return dc::read_pair(r, out); }
};

template <>
struct Binding<dc::ChallengeIn> {
  static constexpr std::string_view name = "Challenge";
  static constexpr auto members = std::tuple{
      required("session_id", &dc::Challenge::session_id), required("nonce", &dc::Challenge::nonce),
      required("issued_at", &dc::Challenge::issued_at), required("expires_at", &dc::Challenge::expires_at)};
};

template <>
struct Binding<dc::AuthenticatedIn> {
  static constexpr std::string_view name = "Authenticated";
  static constexpr auto members =
      std::tuple{required("session_generation", &dc::Authenticated::session_generation),
                 required("heartbeat_interval_ms", &dc::Authenticated::heartbeat_interval_ms)};
};

template <>
struct Binding<dc::BrokerRequestIn> {
  static constexpr std::string_view name = "Request";
  static constexpr auto members = std::tuple{
      required("id", &dc::BrokerRequest::id), required("method", &dc::BrokerRequest::method),
      required("path", &dc::BrokerRequest::path), member("headers", &dc::BrokerRequestIn::header_list),
      member("body_base64", &dc::BrokerRequest::body_base64)};
};

template <>
struct Binding<dc::BrokerErrorIn> {
  static constexpr std::string_view name = "Error";
  static constexpr auto members =
      std::tuple{required("code", &dc::BrokerError::code), required("message", &dc::BrokerError::message)};
};

}  // namespace relay::json

namespace relay::dynamic_connector {

namespace {

enum class Kind { challenge, authenticated, request, error };

constexpr std::array<std::string_view, 4> kKindNames = {"challenge", "authenticated", "request", "error"};

// Reads a kind name where the reader stands: a string equal to one of the names.
bool read_kind(json::Reader& r, Kind& out) {
  std::string name;
  if (!json::read(r, name)) return false;
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) {
      out = static_cast<Kind>(i);
      return true;
    }
  }
  r.fail_data(fmt::format("unknown variant `{}`, expected {}", name, json::one_of(kKindNames)));
  r.fix_position();
  return false;
}

// The object form, first pass: checks the whole text and finds its one "type".
bool find_type(json::Reader& r, Kind& kind) {
  if (!r.enter()) return false;
  r.eat();
  bool first = true;
  bool seen = false;
  bool ok = true;
  std::string key;
  while (ok) {
    auto next = r.next_key(first, key);
    if (next == json::Reader::Next::failed) ok = false;
    if (next != json::Reader::Next::item) break;
    if (key == "type" && seen) {
      ok = r.fail_data("duplicate field `type`");
      break;
    }
    ok = r.parse_colon();
    if (!ok) break;
    r.push_key(key);
    if (key == "type") {
      ok = read_kind(r, kind);
      seen = true;
    } else {
      ok = r.ignore_value();
    }
    r.pop();
  }
  r.leave();
  bool closed = r.end_object(ok);
  if (ok && closed && !seen) ok = r.fail_data("missing field `type`");
  if (!ok) r.fix_position();
  return ok && closed;
}

// Reads the fields of `kind` as a record: from an object whose members are
// matched by name, or from an array's remaining elements in declaration order.
template <class In>
bool read_fields(json::Reader& r, In& in, bool array_form) {
  if (!array_form) return json::read(r, in);
  constexpr std::size_t count = json::detail::member_count<In>();
  static constexpr auto required = std::apply(
      [](const auto&... m) { return std::array<bool, sizeof...(m)>{m.required...}; },
      json::Binding<In>::members);
  bool first = false;  // the kind name came first
  for (std::size_t i = 0; i < count; ++i) {
    auto next = r.next_element(first);
    if (next == json::Reader::Next::failed) return false;
    if (next == json::Reader::Next::end) {
      if (!required[i]) continue;
      r.fail_data(fmt::format("invalid length {}, expected the kind name and the {} fields of {}", i + 1, count,
                              json::Binding<In>::name));
      r.fix_position();
      return false;
    }
    r.push_index(i + 1);
    bool ok = json::detail::read_member(r, in, i);
    r.pop();
    if (!ok) return false;
  }
  return true;
}

template <class In, class Out>
bool read_kind_into(json::Reader& r, ServerMessage& out, bool array_form) {
  In in{};
  if (!read_fields(r, in, array_form)) return false;
  if constexpr (std::is_same_v<In, BrokerRequestIn>)
    for (auto& h : in.header_list) in.headers.push_back(std::move(h.pair));
  out.kind = Out(std::move(static_cast<Out&>(in)));
  return true;
}

bool read_body(json::Reader& r, Kind kind, ServerMessage& out, bool array_form) {
  switch (kind) {
    case Kind::challenge: return read_kind_into<ChallengeIn, Challenge>(r, out, array_form);
    case Kind::authenticated: return read_kind_into<AuthenticatedIn, Authenticated>(r, out, array_form);
    case Kind::request: return read_kind_into<BrokerRequestIn, BrokerRequest>(r, out, array_form);
    case Kind::error: return read_kind_into<BrokerErrorIn, BrokerError>(r, out, array_form);
  }
  return false;
}

Error read_failure(json::Reader& r) { return Error(r.take_error().message_with_path()); }

// ["kind", field, ...]: one pass, the kind is known from the first element.
Result<ServerMessage> read_array_form(std::string_view text) {
  json::Reader r(text);
  r.peek_ws();
  if (!r.enter()) return fail(read_failure(r));
  r.eat();
  bool first = true;
  auto next = r.next_element(first);
  bool ok = next == json::Reader::Next::item;
  if (next == json::Reader::Next::end) r.fail_data("invalid length 0, expected a message kind first");
  Kind kind{};
  ServerMessage message;
  if (ok) {
    r.push_index(0);
    ok = read_kind(r, kind);
    r.pop();
  }
  ok = ok && read_body(r, kind, message, true);
  r.leave();
  bool closed = r.end_array(ok);
  if (!ok || !closed || !r.end_of_text()) {
    r.fix_position();
    return fail(read_failure(r));
  }
  return message;
}

// {"type": ..., ...}: a first pass finds "type" wherever it stands, a second
// binds the kind's fields (skipping "type" and every unknown member).
Result<ServerMessage> read_object_form(std::string_view text) {
  json::Reader scan(text);
  scan.peek_ws();
  Kind kind{};
  if (!find_type(scan, kind) || !scan.end_of_text()) return fail(read_failure(scan));
  json::Reader r(text);
  ServerMessage message;
  if (!read_body(r, kind, message, false)) return fail(read_failure(r));
  return message;
}

}  // namespace

Result<std::string> write_client_message(const ClientMessage& message) {
  std::string out;
  out.reserve(reserve_for(message));
  json::Writer w(out);
  w.begin_object();
  std::visit([&w](const auto& m) { write_kind(w, m); }, message.kind);
  w.end_object();
  if (auto s = w.status(); !s) return fail(std::move(s).error().context("message text is not valid UTF-8"));
  return out;
}

Result<ServerMessage> read_server_message(std::string_view text) {
  json::Reader r(text);
  auto c = r.peek_ws();
  if (c == '[') return read_array_form(text);
  if (c == '{') return read_object_form(text);
  if (!c) {
    r.fail_peek(json::Reader::Code::eof_value);
  } else {
    r.fail_invalid_type("a broker message object");
    r.fix_position();
  }
  return fail(read_failure(r));
}

}  // namespace relay::dynamic_connector
