#pragma once
// The bodies and the query of the coding-agent routes: request records, only
// read (each refuses a member it does not list, and takes the array of its
// member values too), and response records, only written, compactly, with
// their members in declaration order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model.hpp"
#include "json/bind.hpp"
#include "json/writer.hpp"
#include "plugins/opencode_acp/acp/event.hpp"
#include "plugins/opencode_acp/acp/protocol.hpp"
#include "plugins/opencode_acp/acp/session.hpp"

namespace relay::plugins::opencode_acp::wire {

// ---- requests ------------------------------------------------------------------------

// POST /sessions.
struct StartSessionRequest {
  acp::SessionCwd cwd;
};

// POST /sessions/:id/open.
struct OpenSessionRequest {
  acp::SessionCwd cwd;
};

// POST /sessions/:id/prompt. The empty text is read; the route refuses it.
struct PromptBody {
  std::string text;
};

// POST /sessions/:id/permission: the agent's request id as the event showed it
// (null, a signed 64-bit integer or a text; 7 and "7" differ) and the chosen option.
struct PermissionBody {
  acp::protocol::RequestId request_id;
  std::string option_id;
};

// A session option's new value, tagged by "type": "value_id" (the id of one of
// the option's choices) or "boolean". Read from an object whose "type" may
// stand anywhere, or from an array [tag, value].
struct ConfigValue {
  struct ValueId {
    std::string value;
    bool operator==(const ValueId&) const = default;
  };
  struct Boolean {
    bool value = false;
    bool operator==(const Boolean&) const = default;
  };
  std::variant<ValueId, Boolean> kind;

  // The value as the agent is sent it.
  acp::protocol::SessionConfigValue to_acp() const;
  bool operator==(const ConfigValue&) const = default;
};

// POST /sessions/:id/config.
struct ConfigBody {
  std::string config_id;
  ConfigValue value;
};

// The URL query of GET /sessions.
struct StoredSessionsQuery {
  std::string mount;
  std::string path;                   // the mount's root when absent
  std::optional<std::string> cursor;  // absent when not given; an empty value is the empty text

  // Reads form-encoded pairs (none for a missing query): each name `mount`,
  // `path` or `cursor`, at most once, `mount` required; the reader's text on failure.
  static std::expected<StoredSessionsQuery, std::string> parse(std::optional<std::string_view> query);
  bool operator==(const StoredSessionsQuery&) const = default;
};

// ---- responses -----------------------------------------------------------------------

// GET /agents.
struct RunningAgentsResponse {
  std::vector<acp::RunningAgent> agents;
};

// One of the agent's stored sessions.
struct StoredSession {
  std::string session_id;
  acp::AgentPath cwd;  // as the agent reported it, told inside the mount when it lies there
  config::AgentKind agent_kind = config::AgentKind::Opencode;
  std::optional<std::string> title;       // left out when absent
  std::optional<std::string> updated_at;  // as the agent gave it; left out when absent
  bool running = false;                   // whether this relay runs it now
  bool operator==(const StoredSession&) const = default;
};

// GET /sessions.
struct StoredSessionPage {
  std::vector<StoredSession> sessions;
  std::optional<std::string> next_cursor;  // left out when absent
  bool operator==(const StoredSessionPage&) const = default;
};

// POST /sessions, GET /sessions/:id, POST /sessions/:id/open.
struct SessionResponse {
  acp::SessionRead session;
};

// POST /sessions/:id/prompt.
struct PromptAccepted {
  std::uint64_t prompt_seq = 0;
};

// POST /sessions/:id/cancel: the member is always written, null without a prompt.
struct CancelResponse {
  std::optional<std::uint64_t> prompt_seq;
};

// POST /sessions/:id/permission.
struct PermissionResolvedResponse {
  bool resolved = true;
};

// POST /sessions/:id/config.
struct ConfigOptionsResponse {
  std::vector<acp::ConfigOption> config_options;
};

// POST /sessions/:id/close.
struct ClosedResponse {
  bool closed = true;
};

void write_json(json::Writer& w, const RunningAgentsResponse& r);
void write_json(json::Writer& w, const StoredSession& r);
void write_json(json::Writer& w, const StoredSessionPage& r);
void write_json(json::Writer& w, const SessionResponse& r);
void write_json(json::Writer& w, const PromptAccepted& r);
void write_json(json::Writer& w, const CancelResponse& r);
void write_json(json::Writer& w, const PermissionResolvedResponse& r);
void write_json(json::Writer& w, const ConfigOptionsResponse& r);
void write_json(json::Writer& w, const ClosedResponse& r);

}  // namespace relay::plugins::opencode_acp::wire

namespace relay::json {

template <>
struct Binding<plugins::opencode_acp::wire::StartSessionRequest> {
  using T = plugins::opencode_acp::wire::StartSessionRequest;
  static constexpr std::string_view name = "StartSessionRequest";
  static constexpr auto members = std::tuple{json::required("cwd", &T::cwd)};
  static constexpr bool deny_unknown = true;
};

template <>
struct Binding<plugins::opencode_acp::wire::OpenSessionRequest> {
  using T = plugins::opencode_acp::wire::OpenSessionRequest;
  static constexpr std::string_view name = "OpenSessionRequest";
  static constexpr auto members = std::tuple{json::required("cwd", &T::cwd)};
  static constexpr bool deny_unknown = true;
};

template <>
struct Binding<plugins::opencode_acp::wire::PromptBody> {
  using T = plugins::opencode_acp::wire::PromptBody;
  static constexpr std::string_view name = "PromptBody";
  static constexpr auto members = std::tuple{json::required("text", &T::text)};
  static constexpr bool deny_unknown = true;
};

template <>
struct Binding<plugins::opencode_acp::wire::PermissionBody> {
  using T = plugins::opencode_acp::wire::PermissionBody;
  static constexpr std::string_view name = "PermissionBody";
  static constexpr auto members =
      std::tuple{json::required("request_id", &T::request_id), json::required("option_id", &T::option_id)};
  static constexpr bool deny_unknown = true;
};

template <>
struct Binding<plugins::opencode_acp::wire::ConfigValue> {
  static bool read(Reader& r, plugins::opencode_acp::wire::ConfigValue& out);
};

template <>
struct Binding<plugins::opencode_acp::wire::ConfigBody> {
  using T = plugins::opencode_acp::wire::ConfigBody;
  static constexpr std::string_view name = "ConfigBody";
  static constexpr auto members =
      std::tuple{json::required("config_id", &T::config_id), json::required("value", &T::value)};
  static constexpr bool deny_unknown = true;
};

}  // namespace relay::json
