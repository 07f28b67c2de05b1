#include "plugins/opencode_acp/acp/protocol.hpp"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "json/bind.hpp"
#include "json/fields.hpp"

namespace P = relay::plugins::opencode_acp::acp::protocol;

// Every record has a reader of its own (below); declared first so that lists
// and optionals of them bind through json::read.
namespace relay::json {
#define RELAY_ACP_RECORD(T)                  \
  template <>                                \
  struct Binding<P::T> {                     \
    static bool read(Reader& r, P::T& out); \
  };
RELAY_ACP_RECORD(Implementation)
RELAY_ACP_RECORD(SessionCapabilities)
RELAY_ACP_RECORD(AgentCapabilities)
RELAY_ACP_RECORD(InitializeResponse)
RELAY_ACP_RECORD(SessionMode)
RELAY_ACP_RECORD(SessionModeState)
RELAY_ACP_RECORD(SessionConfigSelectOption)
RELAY_ACP_RECORD(SessionConfigSelectGroup)
RELAY_ACP_RECORD(SessionConfigSelectOptions)
RELAY_ACP_RECORD(SessionConfigOption)
RELAY_ACP_RECORD(NewSessionResponse)
RELAY_ACP_RECORD(LoadSessionResponse)
RELAY_ACP_RECORD(PromptResponse)
RELAY_ACP_RECORD(SessionInfo)
RELAY_ACP_RECORD(ListSessionsResponse)
RELAY_ACP_RECORD(SetSessionConfigOptionResponse)
RELAY_ACP_RECORD(TextContent)
RELAY_ACP_RECORD(ImageContent)
RELAY_ACP_RECORD(AudioContent)
RELAY_ACP_RECORD(ResourceLink)
RELAY_ACP_RECORD(TextResourceContents)
RELAY_ACP_RECORD(BlobResourceContents)
RELAY_ACP_RECORD(EmbeddedResource)
RELAY_ACP_RECORD(ContentBlock)
RELAY_ACP_RECORD(ContentChunk)
RELAY_ACP_RECORD(Content)
RELAY_ACP_RECORD(Diff)
RELAY_ACP_RECORD(Terminal)
RELAY_ACP_RECORD(ToolCallContent)
RELAY_ACP_RECORD(ToolCallLocation)
RELAY_ACP_RECORD(ToolCall)
RELAY_ACP_RECORD(ToolCallUpdate)
RELAY_ACP_RECORD(PlanEntry)
RELAY_ACP_RECORD(Plan)
RELAY_ACP_RECORD(AvailableCommand)
RELAY_ACP_RECORD(AvailableCommandsUpdate)
RELAY_ACP_RECORD(CurrentModeUpdate)
RELAY_ACP_RECORD(ConfigOptionUpdate)
RELAY_ACP_RECORD(SessionInfoUpdate)
RELAY_ACP_RECORD(Cost)
RELAY_ACP_RECORD(UsageUpdate)
RELAY_ACP_RECORD(SessionUpdate)
RELAY_ACP_RECORD(SessionNotification)
RELAY_ACP_RECORD(PermissionOption)
RELAY_ACP_RECORD(RequestPermissionRequest)
RELAY_ACP_RECORD(CancelRequestNotification)
RELAY_ACP_RECORD(PromptRequest)
#undef RELAY_ACP_RECORD

template <>
struct Binding<P::StopReason> {
  static constexpr std::string_view name = "StopReason";
  static constexpr auto variants = std::array{
      Variant<P::StopReason>{"end_turn", P::StopReason::EndTurn},
      Variant<P::StopReason>{"max_tokens", P::StopReason::MaxTokens},
      Variant<P::StopReason>{"max_turn_requests", P::StopReason::MaxTurnRequests},
      Variant<P::StopReason>{"refusal", P::StopReason::Refusal},
      Variant<P::StopReason>{"cancelled", P::StopReason::Cancelled}};
};
template <>
struct Binding<P::ToolKind> {
  static constexpr std::string_view name = "ToolKind";
  static constexpr auto variants = std::array{
      Variant<P::ToolKind>{"read", P::ToolKind::Read},         Variant<P::ToolKind>{"edit", P::ToolKind::Edit},
      Variant<P::ToolKind>{"delete", P::ToolKind::Delete},     Variant<P::ToolKind>{"move", P::ToolKind::Move},
      Variant<P::ToolKind>{"search", P::ToolKind::Search},     Variant<P::ToolKind>{"execute", P::ToolKind::Execute},
      Variant<P::ToolKind>{"think", P::ToolKind::Think},       Variant<P::ToolKind>{"fetch", P::ToolKind::Fetch},
      Variant<P::ToolKind>{"switch_mode", P::ToolKind::SwitchMode}, Variant<P::ToolKind>{"other", P::ToolKind::Other}};
};
template <>
struct Binding<P::ToolCallStatus> {
  static constexpr std::string_view name = "ToolCallStatus";
  static constexpr auto variants = std::array{
      Variant<P::ToolCallStatus>{"pending", P::ToolCallStatus::Pending},
      Variant<P::ToolCallStatus>{"in_progress", P::ToolCallStatus::InProgress},
      Variant<P::ToolCallStatus>{"completed", P::ToolCallStatus::Completed},
      Variant<P::ToolCallStatus>{"failed", P::ToolCallStatus::Failed}};
};
template <>
struct Binding<P::PermissionOptionKind> {
  static constexpr std::string_view name = "PermissionOptionKind";
  static constexpr auto variants = std::array{
      Variant<P::PermissionOptionKind>{"allow_once", P::PermissionOptionKind::AllowOnce},
      Variant<P::PermissionOptionKind>{"allow_always", P::PermissionOptionKind::AllowAlways},
      Variant<P::PermissionOptionKind>{"reject_once", P::PermissionOptionKind::RejectOnce},
      Variant<P::PermissionOptionKind>{"reject_always", P::PermissionOptionKind::RejectAlways}};
};
template <>
struct Binding<P::PlanEntryPriority> {
  static constexpr std::string_view name = "PlanEntryPriority";
  static constexpr auto variants = std::array{Variant<P::PlanEntryPriority>{"high", P::PlanEntryPriority::High},
                                              Variant<P::PlanEntryPriority>{"medium", P::PlanEntryPriority::Medium},
                                              Variant<P::PlanEntryPriority>{"low", P::PlanEntryPriority::Low}};
};
template <>
struct Binding<P::PlanEntryStatus> {
  static constexpr std::string_view name = "PlanEntryStatus";
  static constexpr auto variants =
      std::array{Variant<P::PlanEntryStatus>{"pending", P::PlanEntryStatus::Pending},
                 Variant<P::PlanEntryStatus>{"in_progress", P::PlanEntryStatus::InProgress},
                 Variant<P::PlanEntryStatus>{"completed", P::PlanEntryStatus::Completed}};
};
}  // namespace relay::json

namespace relay::plugins::opencode_acp::acp::protocol {

// ---- value sets and ids ----------------------------------------------------------------

std::string_view to_string(StopReason v) { return json::enum_name(v); }
std::string_view to_string(ToolKind v) { return json::enum_name(v); }
std::string_view to_string(ToolCallStatus v) { return json::enum_name(v); }
std::string_view to_string(PermissionOptionKind v) { return json::enum_name(v); }
std::string_view to_string(PlanEntryPriority v) { return json::enum_name(v); }
std::string_view to_string(PlanEntryStatus v) { return json::enum_name(v); }

std::string RequestId::display() const {
  if (auto* n = as_number()) return fmt::format("{}", *n);
  if (auto* s = as_text()) return *s;
  return "null";
}

void write_json(json::Writer& w, const RequestId& id) {
  if (auto* n = id.as_number()) w.number(*n);
  else if (auto* s = id.as_text()) w.string(*s);
  else w.null();
}

// ---- writing -----------------------------------------------------------------------------

namespace {

void write_implementation(json::Writer& w, const Implementation& i) {
  w.begin_object().key("name").string(i.name);
  if (i.title) w.key("title").string(*i.title);
  w.key("version").string(i.version).end_object();
}

void write_text_block(json::Writer& w, const ContentBlock& block) {
  if (auto* text = std::get_if<TextContent>(&block.kind)) {
    w.begin_object().key("type").string("text").key("text").string(text->text).end_object();
    return;
  }
  w.null();
  w.fail(Error("only text content can be sent to the agent"));
}

}  // namespace

void write_json(json::Writer& w, const InitializeRequest& r) {
  w.begin_object().key("protocolVersion").number(r.protocol_version);
  w.key("clientCapabilities").begin_object();
  w.key("fs").begin_object();
  w.key("readTextFile").boolean(r.client_capabilities.fs.read_text_file);
  w.key("writeTextFile").boolean(r.client_capabilities.fs.write_text_file);
  w.end_object();
  w.key("terminal").boolean(r.client_capabilities.terminal);
  w.end_object();
  if (r.client_info) {
    w.key("clientInfo");
    write_implementation(w, *r.client_info);
  }
  w.end_object();
}

void write_json(json::Writer& w, const NewSessionRequest& r) {
  w.begin_object().key("cwd").path(r.cwd).key("mcpServers").begin_array().end_array().end_object();
}

void write_json(json::Writer& w, const LoadSessionRequest& r) {
  w.begin_object().key("mcpServers").begin_array().end_array();
  w.key("cwd").path(r.cwd).key("sessionId").string(r.session_id).end_object();
}

void write_json(json::Writer& w, const PromptRequest& r) {
  w.begin_object().key("sessionId").string(r.session_id).key("prompt").begin_array();
  for (const auto& block : r.prompt) write_text_block(w, block);
  w.end_array().end_object();
}

void write_json(json::Writer& w, const CloseSessionRequest& r) {
  w.begin_object().key("sessionId").string(r.session_id).end_object();
}

void write_json(json::Writer& w, const ListSessionsRequest& r) {
  w.begin_object();
  if (r.cwd) w.key("cwd").path(*r.cwd);
  if (r.cursor) w.key("cursor").string(*r.cursor);
  w.end_object();
}

void write_json(json::Writer& w, const SetSessionConfigOptionRequest& r) {
  w.begin_object().key("sessionId").string(r.session_id).key("configId").string(r.config_id);
  if (auto* flag = std::get_if<bool>(&r.value)) w.key("type").string("boolean").key("value").boolean(*flag);
  else w.key("value").string(std::get<std::string>(r.value));
  w.end_object();
}

void write_json(json::Writer& w, const CancelNotification& r) {
  w.begin_object().key("sessionId").string(r.session_id).end_object();
}

void write_json(json::Writer& w, const RequestPermissionResponse& r) {
  w.begin_object().key("outcome").begin_object();
  if (auto* selected = std::get_if<RequestPermissionResponse::Selected>(&r.outcome))
    w.key("outcome").string("selected").key("optionId").string(selected->option_id);
  else
    w.key("outcome").string("cancelled");
  w.end_object().end_object();
}

std::string_view kind_name(const SessionUpdate& update) {
  static constexpr std::array<std::string_view, 11> names = {
      "user_message_chunk", "agent_message_chunk",       "agent_thought_chunk", "tool_call",
      "tool_call_update",   "plan",                      "available_commands_update",
      "current_mode_update", "config_option_update",     "session_info_update", "usage_update"};
  return names[update.kind.index()];
}

// ---- whole texts ------------------------------------------------------------------------------

template <class T>
std::expected<T, json::ReadError> from_json(std::string_view text) {
  return json::from_text<T>(text);
}

template std::expected<InitializeResponse, json::ReadError> from_json<InitializeResponse>(std::string_view);
template std::expected<NewSessionResponse, json::ReadError> from_json<NewSessionResponse>(std::string_view);
template std::expected<LoadSessionResponse, json::ReadError> from_json<LoadSessionResponse>(std::string_view);
template std::expected<PromptResponse, json::ReadError> from_json<PromptResponse>(std::string_view);
template std::expected<ListSessionsResponse, json::ReadError> from_json<ListSessionsResponse>(std::string_view);
template std::expected<SetSessionConfigOptionResponse, json::ReadError> from_json<SetSessionConfigOptionResponse>(std::string_view);
template std::expected<SessionNotification, json::ReadError> from_json<SessionNotification>(std::string_view);
template std::expected<RequestPermissionRequest, json::ReadError> from_json<RequestPermissionRequest>(std::string_view);
template std::expected<CancelRequestNotification, json::ReadError> from_json<CancelRequestNotification>(std::string_view);
template std::expected<PromptRequest, json::ReadError> from_json<PromptRequest>(std::string_view);
template std::expected<SessionConfigOption, json::ReadError> from_json<SessionConfigOption>(std::string_view);

}  // namespace relay::plugins::opencode_acp::acp::protocol

// ---- the readers of the records -------------------------------------------------------------

namespace relay::json {

using namespace relay::plugins::opencode_acp::acp::protocol;

bool Binding<P::RequestId>::read(Reader& r, P::RequestId& out) {
  auto c = r.peek_ws();
  if (!c) return r.fail_peek(Reader::Code::eof_value);
  if (*c == '"') {
    std::string text;
    if (!json::read(r, text)) return false;
    out = P::RequestId::text(std::move(text));
    return true;
  }
  if (*c == 'n') {
    r.eat();
    if (!r.parse_ident("ull")) return false;
    out = P::RequestId::null();
    return true;
  }
  if (*c == '-' || (*c >= '0' && *c <= '9')) {
    Reader::Number n;
    if (!r.parse_number(n)) return false;
    if (n.kind == Reader::Number::Kind::i64) {
      out = P::RequestId::number(n.i);
      return true;
    }
    if (n.kind == Reader::Number::Kind::u64 && n.u <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = P::RequestId::number(static_cast<std::int64_t>(n.u));
      return true;
    }
  } else if (!r.ignore_value()) {
    return false;
  }
  return fail_after(r, "data did not match any variant of untagged enum RequestId");
}

bool Binding<P::Implementation>::read(Reader& r, P::Implementation& out) {
  return read_object(r, "Implementation", req("name", into(out.name)), opt("title", lenient(out.title)),
                     req("version", into(out.version)));
}

bool Binding<P::SessionCapabilities>::read(Reader& r, P::SessionCapabilities& out) {
  // Each capability is advertised by an object (of options the relay does not use).
  auto present = [](bool& flag) {
    return [&flag](Reader& r) {
      std::string_view text;
      if (!r.raw_value(text)) return false;
      flag = text.front() == '{';
      return true;
    };
  };
  return read_object(r, "SessionCapabilities", opt("list", present(out.list)), opt("close", present(out.close)));
}

bool Binding<P::AgentCapabilities>::read(Reader& r, P::AgentCapabilities& out) {
  return read_object(r, "AgentCapabilities", opt("loadSession", lenient(out.load_session)),
                     opt("sessionCapabilities", lenient(out.session_capabilities)));
}

bool Binding<P::InitializeResponse>::read(Reader& r, P::InitializeResponse& out) {
  return read_object(r, "InitializeResponse", req("protocolVersion", into(out.protocol_version)),
                     opt("agentCapabilities", lenient(out.agent_capabilities)),
                     opt("agentInfo", lenient(out.agent_info)));
}

bool Binding<P::SessionMode>::read(Reader& r, P::SessionMode& out) {
  return read_object(r, "SessionMode", req("id", into(out.id)), req("name", into(out.name)),
                     opt("description", lenient(out.description)));
}

bool Binding<P::SessionModeState>::read(Reader& r, P::SessionModeState& out) {
  return read_object(r, "SessionModeState", req("currentModeId", into(out.current_mode_id)),
                     req("availableModes", lenient_list(out.available_modes)));
}

bool Binding<P::SessionConfigSelectOption>::read(Reader& r, P::SessionConfigSelectOption& out) {
  return read_object(r, "SessionConfigSelectOption", req("value", into(out.value)), req("name", into(out.name)),
                     opt("description", lenient(out.description)));
}

bool Binding<P::SessionConfigSelectGroup>::read(Reader& r, P::SessionConfigSelectGroup& out) {
  return read_object(r, "SessionConfigSelectGroup", req("group", into(out.group)), req("name", into(out.name)),
                     req("options", lenient_list(out.options)));
}

bool Binding<P::SessionConfigSelectOptions>::read(Reader& r, P::SessionConfigSelectOptions& out) {
  // Untagged: a flat list of options first, then a list of groups.
  std::string_view text;
  if (!r.raw_value(text)) return false;
  std::vector<P::SessionConfigSelectOption> flat;
  if (Reader a(text); json::read(a, flat)) {
    out.kind = std::move(flat);
    return true;
  }
  std::vector<P::SessionConfigSelectGroup> groups;
  if (Reader b(text); json::read(b, groups)) {
    out.kind = std::move(groups);
    return true;
  }
  return fail_after(r, "data did not match any variant of untagged enum SessionConfigSelectOptions");
}

bool Binding<P::SessionConfigOption>::read(Reader& r, P::SessionConfigOption& out) {
  std::optional<std::string> type;
  std::string_view current_value, options;
  if (!read_object(r, "SessionConfigOption", req("id", into(out.id)), req("name", into(out.name)),
                   opt("description", lenient(out.description)), opt("category", lenient(out.category)),
                   opt("type", into(type)), opt("currentValue", raw_text(current_value)),
                   opt("options", raw_text(options))))
    return false;
  if (!type) return fail_after(r, "missing field `type`");
  if (*type == "select") {
    P::SessionConfigSelect select;
    if (current_value.empty()) return fail_after(r, "missing field `currentValue`");
    if (options.empty()) return fail_after(r, "missing field `options`");
    if (!reread(r, current_value, select.current_value) || !reread(r, options, select.options)) return false;
    out.kind = std::move(select);
    return true;
  }
  if (*type == "boolean") {
    P::SessionConfigBoolean flag;
    if (current_value.empty()) return fail_after(r, "missing field `currentValue`");
    if (!reread(r, current_value, flag.current_value)) return false;
    out.kind = flag;
    return true;
  }
  static constexpr std::array<std::string_view, 2> names = {"select", "boolean"};
  return unknown_variant(r, *type, names);
}

bool Binding<P::NewSessionResponse>::read(Reader& r, P::NewSessionResponse& out) {
  return read_object(r, "NewSessionResponse", req("sessionId", into(out.session_id)),
                     opt("modes", lenient(out.modes)), opt("configOptions", lenient_list(out.config_options)));
}

bool Binding<P::LoadSessionResponse>::read(Reader& r, P::LoadSessionResponse& out) {
  return read_object(r, "LoadSessionResponse", opt("modes", lenient(out.modes)),
                     opt("configOptions", lenient_list(out.config_options)));
}

bool Binding<P::PromptResponse>::read(Reader& r, P::PromptResponse& out) {
  return read_object(r, "PromptResponse", req("stopReason", into(out.stop_reason)));
}

bool Binding<P::SessionInfo>::read(Reader& r, P::SessionInfo& out) {
  return read_object(r, "SessionInfo", req("sessionId", into(out.session_id)), req("cwd", into(out.cwd)),
                     opt("title", lenient(out.title)), opt("updatedAt", lenient(out.updated_at)));
}

bool Binding<P::ListSessionsResponse>::read(Reader& r, P::ListSessionsResponse& out) {
  return read_object(r, "ListSessionsResponse", req("sessions", lenient_list(out.sessions)),
                     opt("nextCursor", lenient(out.next_cursor)));
}

bool Binding<P::SetSessionConfigOptionResponse>::read(Reader& r, P::SetSessionConfigOptionResponse& out) {
  return read_object(r, "SetSessionConfigOptionResponse", req("configOptions", lenient_list(out.config_options)));
}

bool Binding<P::TextContent>::read(Reader& r, P::TextContent& out) {
  return read_object(r, "TextContent", req("text", into(out.text)));
}

bool Binding<P::ImageContent>::read(Reader& r, P::ImageContent& out) {
  return read_object(r, "ImageContent", req("data", dropped_text()), req("mimeType", into(out.mime_type)),
                     opt("uri", lenient(out.uri)));
}

bool Binding<P::AudioContent>::read(Reader& r, P::AudioContent& out) {
  return read_object(r, "AudioContent", req("data", dropped_text()), req("mimeType", into(out.mime_type)));
}

bool Binding<P::ResourceLink>::read(Reader& r, P::ResourceLink& out) {
  return read_object(r, "ResourceLink", req("uri", into(out.uri)), req("name", into(out.name)),
                     opt("title", lenient(out.title)), opt("description", lenient(out.description)),
                     opt("mimeType", lenient(out.mime_type)), opt("size", lenient(out.size)));
}

bool Binding<P::TextResourceContents>::read(Reader& r, P::TextResourceContents& out) {
  return read_object(r, "TextResourceContents", req("uri", into(out.uri)), opt("mimeType", lenient(out.mime_type)),
                     req("text", into(out.text)));
}

bool Binding<P::BlobResourceContents>::read(Reader& r, P::BlobResourceContents& out) {
  return read_object(r, "BlobResourceContents", req("uri", into(out.uri)), opt("mimeType", lenient(out.mime_type)),
                     req("blob", dropped_text()));
}

bool Binding<P::EmbeddedResource>::read(Reader& r, P::EmbeddedResource& out) {
  std::string_view resource;
  if (!read_object(r, "EmbeddedResource", req("resource", raw_text(resource)))) return false;
  // Untagged: text contents first, then blob contents.
  P::TextResourceContents text;
  if (Reader a(resource); json::read(a, text)) {
    out.resource = std::move(text);
    return true;
  }
  P::BlobResourceContents blob;
  if (Reader b(resource); json::read(b, blob)) {
    out.resource = std::move(blob);
    return true;
  }
  return fail_after(r, "data did not match any variant of untagged enum EmbeddedResourceResource");
}

bool Binding<P::ContentBlock>::read(Reader& r, P::ContentBlock& out) {
  std::string_view text;
  std::string kind;
  if (!read_tagged(r, "type", "internally tagged enum ContentBlock", text, kind)) return false;
  auto as = [&]<class T>(T value) {
    if (!reread(r, text, value)) return false;
    out.kind = std::move(value);
    return true;
  };
  if (kind == "text") return as(P::TextContent{});
  if (kind == "image") return as(P::ImageContent{});
  if (kind == "audio") return as(P::AudioContent{});
  if (kind == "resource_link") return as(P::ResourceLink{});
  if (kind == "resource") return as(P::EmbeddedResource{});
  static constexpr std::array<std::string_view, 5> names = {"text", "image", "audio", "resource_link", "resource"};
  return unknown_variant(r, kind, names);
}

bool Binding<P::ContentChunk>::read(Reader& r, P::ContentChunk& out) {
  return read_object(r, "ContentChunk", req("content", into(out.content)),
                     opt("messageId", lenient(out.message_id)));
}

bool Binding<P::Content>::read(Reader& r, P::Content& out) {
  return read_object(r, "Content", req("content", into(out.content)));
}

bool Binding<P::Diff>::read(Reader& r, P::Diff& out) {
  return read_object(r, "Diff", req("path", into(out.path)), opt("oldText", lenient(out.old_text)),
                     req("newText", into(out.new_text)));
}

bool Binding<P::Terminal>::read(Reader& r, P::Terminal& out) {
  return read_object(r, "Terminal", req("terminalId", into(out.terminal_id)));
}

bool Binding<P::ToolCallContent>::read(Reader& r, P::ToolCallContent& out) {
  std::string_view text;
  std::string kind;
  if (!read_tagged(r, "type", "internally tagged enum ToolCallContent", text, kind)) return false;
  auto as = [&]<class T>(T value) {
    if (!reread(r, text, value)) return false;
    out.kind = std::move(value);
    return true;
  };
  if (kind == "content") return as(P::Content{});
  if (kind == "diff") return as(P::Diff{});
  if (kind == "terminal") return as(P::Terminal{});
  static constexpr std::array<std::string_view, 3> names = {"content", "diff", "terminal"};
  return unknown_variant(r, kind, names);
}

bool Binding<P::ToolCallLocation>::read(Reader& r, P::ToolCallLocation& out) {
  return read_object(r, "ToolCallLocation", req("path", into(out.path)), opt("line", lenient(out.line)));
}

bool Binding<P::ToolCall>::read(Reader& r, P::ToolCall& out) {
  return read_object(r, "ToolCall", req("toolCallId", into(out.tool_call_id)), req("title", into(out.title)),
                     opt("name", lenient(out.name)), opt("kind", lenient(out.kind)),
                     opt("status", lenient(out.status)), opt("content", lenient_list(out.content)),
                     opt("locations", lenient_list(out.locations)), opt("rawInput", lenient(out.raw_input)));
}

bool Binding<P::ToolCallUpdate>::read(Reader& r, P::ToolCallUpdate& out) {
  return read_object(r, "ToolCallUpdate", req("toolCallId", into(out.tool_call_id)),
                     opt("kind", lenient(out.kind)), opt("status", lenient(out.status)),
                     opt("title", lenient(out.title)), opt("name", lenient(out.name)),
                     opt("content", lenient_list(out.content)), opt("locations", lenient_list(out.locations)),
                     opt("rawInput", lenient(out.raw_input)));
}

bool Binding<P::PlanEntry>::read(Reader& r, P::PlanEntry& out) {
  return read_object(r, "PlanEntry", req("content", into(out.content)), req("priority", into(out.priority)),
                     req("status", into(out.status)));
}

bool Binding<P::Plan>::read(Reader& r, P::Plan& out) {
  return read_object(r, "Plan", req("entries", lenient_list(out.entries)));
}

namespace {
struct UnstructuredInput {
  std::string hint;
};
}  // namespace
template <>
struct Binding<UnstructuredInput> {
  static bool read(Reader& r, UnstructuredInput& out) {
    return read_object(r, "UnstructuredCommandInput", req("hint", into(out.hint)));
  }
};

bool Binding<P::AvailableCommand>::read(Reader& r, P::AvailableCommand& out) {
  std::optional<UnstructuredInput> input;
  if (!read_object(r, "AvailableCommand", req("name", into(out.name)), req("description", into(out.description)),
                   opt("input", lenient(input))))
    return false;
  if (input) out.input_hint = std::move(input->hint);
  return true;
}

bool Binding<P::AvailableCommandsUpdate>::read(Reader& r, P::AvailableCommandsUpdate& out) {
  return read_object(r, "AvailableCommandsUpdate", req("availableCommands", lenient_list(out.available_commands)));
}

bool Binding<P::CurrentModeUpdate>::read(Reader& r, P::CurrentModeUpdate& out) {
  return read_object(r, "CurrentModeUpdate", req("currentModeId", into(out.current_mode_id)));
}

bool Binding<P::ConfigOptionUpdate>::read(Reader& r, P::ConfigOptionUpdate& out) {
  return read_object(r, "ConfigOptionUpdate", req("configOptions", lenient_list(out.config_options)));
}

bool Binding<P::SessionInfoUpdate>::read(Reader& r, P::SessionInfoUpdate& out) {
  return read_object(r, "SessionInfoUpdate", opt("title", sent(out.title)),
                     opt("updatedAt", sent(out.updated_at)));
}

bool Binding<P::Cost>::read(Reader& r, P::Cost& out) {
  return read_object(r, "Cost", req("amount", into(out.amount)), req("currency", into(out.currency)));
}

bool Binding<P::UsageUpdate>::read(Reader& r, P::UsageUpdate& out) {
  return read_object(r, "UsageUpdate", req("used", into(out.used)), req("size", into(out.size)),
                     opt("cost", lenient(out.cost)));
}

bool Binding<P::SessionUpdate>::read(Reader& r, P::SessionUpdate& out) {
  std::string_view text;
  std::string kind;
  if (!read_tagged(r, "sessionUpdate", "internally tagged enum SessionUpdate", text, kind)) return false;
  auto as = [&]<class T>(T value) {
    if constexpr (std::is_base_of_v<P::ContentChunk, T>) {
      if (!reread(r, text, static_cast<P::ContentChunk&>(value))) return false;
    } else {
      if (!reread(r, text, value)) return false;
    }
    out.kind = std::move(value);
    return true;
  };
  using U = P::SessionUpdate;
  if (kind == "user_message_chunk") return as(U::UserMessageChunk{});
  if (kind == "agent_message_chunk") return as(U::AgentMessageChunk{});
  if (kind == "agent_thought_chunk") return as(U::AgentThoughtChunk{});
  if (kind == "tool_call") return as(P::ToolCall{});
  if (kind == "tool_call_update") return as(P::ToolCallUpdate{});
  if (kind == "plan") return as(P::Plan{});
  if (kind == "available_commands_update") return as(P::AvailableCommandsUpdate{});
  if (kind == "current_mode_update") return as(P::CurrentModeUpdate{});
  if (kind == "config_option_update") return as(P::ConfigOptionUpdate{});
  if (kind == "session_info_update") return as(P::SessionInfoUpdate{});
  if (kind == "usage_update") return as(P::UsageUpdate{});
  static constexpr std::array<std::string_view, 11> names = {
      "user_message_chunk",  "agent_message_chunk",  "agent_thought_chunk", "tool_call",
      "tool_call_update",    "plan",                 "available_commands_update",
      "current_mode_update", "config_option_update", "session_info_update", "usage_update"};
  return unknown_variant(r, kind, names);
}

bool Binding<P::SessionNotification>::read(Reader& r, P::SessionNotification& out) {
  return read_object(r, "SessionNotification", req("sessionId", into(out.session_id)),
                     req("update", into(out.update)));
}

bool Binding<P::PermissionOption>::read(Reader& r, P::PermissionOption& out) {
  return read_object(r, "PermissionOption", req("optionId", into(out.option_id)), req("name", into(out.name)),
                     req("kind", into(out.kind)));
}

bool Binding<P::RequestPermissionRequest>::read(Reader& r, P::RequestPermissionRequest& out) {
  return read_object(r, "RequestPermissionRequest", req("sessionId", into(out.session_id)),
                     req("toolCall", into(out.tool_call)), req("options", into(out.options)));
}

bool Binding<P::CancelRequestNotification>::read(Reader& r, P::CancelRequestNotification& out) {
  return read_object(r, "CancelRequestNotification", req("requestId", into(out.request_id)));
}

bool Binding<P::PromptRequest>::read(Reader& r, P::PromptRequest& out) {
  return read_object(r, "PromptRequest", req("sessionId", into(out.session_id)), req("prompt", into(out.prompt)));
}

}  // namespace relay::json
