#pragma once
// The records of the Agent Client Protocol (version 1) that the relay sends and
// receives inside JSON-RPC messages, with the protocol's member names.
//
// Reading is lenient where the protocol is: a member that may fall back to its
// default does so when its value has the wrong form, a list that may skip bad
// entries skips them, unknown members ("_meta", "annotations", ...) are
// ignored, and a value that is not JSON at all still fails the whole message.
// Raw content bytes (image and audio data, blob resources) are checked and
// dropped as they are read. Only what the relay uses is modelled: the eleven
// kinds of session update, the five kinds of content block, three kinds of
// tool call content.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace relay::plugins::opencode_acp::acp::protocol {

// ---- value sets, passed through as the protocol writes them ---------------------

enum class StopReason { EndTurn, MaxTokens, MaxTurnRequests, Refusal, Cancelled };
enum class ToolKind { Read, Edit, Delete, Move, Search, Execute, Think, Fetch, SwitchMode, Other };
enum class ToolCallStatus { Pending, InProgress, Completed, Failed };
enum class PermissionOptionKind { AllowOnce, AllowAlways, RejectOnce, RejectAlways };
enum class PlanEntryPriority { High, Medium, Low };
enum class PlanEntryStatus { Pending, InProgress, Completed };

// "end_turn", "edit", "in_progress", "allow_once", "high", ...
std::string_view to_string(StopReason v);
std::string_view to_string(ToolKind v);
std::string_view to_string(ToolCallStatus v);
std::string_view to_string(PermissionOptionKind v);
std::string_view to_string(PlanEntryPriority v);
std::string_view to_string(PlanEntryStatus v);

// A JSON-RPC request id exactly as sent: null, a signed 64-bit number or a text.
// Equal ids: null and null, numbers by value, texts byte for byte; a number never equals a text.
struct RequestId {
  std::variant<std::monostate, std::int64_t, std::string> value;

  static RequestId null() { return {}; }
  static RequestId number(std::int64_t n) { return {n}; }
  static RequestId text(std::string s) { return {std::move(s)}; }
  bool is_null() const { return value.index() == 0; }
  const std::int64_t* as_number() const { return std::get_if<std::int64_t>(&value); }
  const std::string* as_text() const { return std::get_if<std::string>(&value); }
  // "null", the number, or the text itself (log fields).
  std::string display() const;
  bool operator==(const RequestId&) const = default;
};
void write_json(json::Writer& w, const RequestId& id);

}  // namespace relay::plugins::opencode_acp::acp::protocol

namespace relay::json {
template <class T>
struct Binding;
// Reads null, an integer that fits 64 bits signed (no fraction, no exponent) or a text.
template <>
struct Binding<plugins::opencode_acp::acp::protocol::RequestId> {
  static bool read(Reader& r, plugins::opencode_acp::acp::protocol::RequestId& out);
};
}  // namespace relay::json

namespace relay::plugins::opencode_acp::acp::protocol {

// ---- what the relay sends ---------------------------------------------------------

struct Implementation {
  std::string name;
  std::optional<std::string> title;
  std::string version;
  bool operator==(const Implementation&) const = default;
};

struct FileSystemCapabilities {
  bool read_text_file = false;
  bool write_text_file = false;
};
struct ClientCapabilities {
  FileSystemCapabilities fs;
  bool terminal = false;
};

struct InitializeRequest {
  std::uint16_t protocol_version = 1;
  ClientCapabilities client_capabilities;
  std::optional<Implementation> client_info;
};

// Sessions are made without MCP servers: "mcpServers" is always written empty.
struct NewSessionRequest {
  std::filesystem::path cwd;
};
struct LoadSessionRequest {
  std::filesystem::path cwd;
  std::string session_id;
};

struct TextContent {
  std::string text;
  bool operator==(const TextContent&) const = default;
};
struct ImageContent {  // "data" is read and dropped
  std::string mime_type;
  std::optional<std::string> uri;
  bool operator==(const ImageContent&) const = default;
};
struct AudioContent {  // "data" is read and dropped
  std::string mime_type;
  bool operator==(const AudioContent&) const = default;
};
struct ResourceLink {
  std::string uri;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> size;
  bool operator==(const ResourceLink&) const = default;
};
struct TextResourceContents {
  std::string uri;
  std::optional<std::string> mime_type;
  std::string text;
  bool operator==(const TextResourceContents&) const = default;
};
struct BlobResourceContents {  // "blob" is read and dropped
  std::string uri;
  std::optional<std::string> mime_type;
  bool operator==(const BlobResourceContents&) const = default;
};
struct EmbeddedResource {
  std::variant<TextResourceContents, BlobResourceContents> resource;
  bool operator==(const EmbeddedResource&) const = default;
};
// A content block, tagged by "type": "text", "image", "audio", "resource_link", "resource".
struct ContentBlock {
  std::variant<TextContent, ImageContent, AudioContent, ResourceLink, EmbeddedResource> kind;
  bool operator==(const ContentBlock&) const = default;
};

// Only text blocks can be written: the relay sends nothing else, and the other
// kinds are not kept whole when read.
struct PromptRequest {
  std::string session_id;
  std::vector<ContentBlock> prompt;
};
struct CloseSessionRequest {
  std::string session_id;
};
struct ListSessionsRequest {
  std::optional<std::filesystem::path> cwd;  // left out when absent
  std::optional<std::string> cursor;         // left out when absent
};
// The new value: the id of one of the option's choices, or a boolean.
using SessionConfigValue = std::variant<std::string, bool>;
struct SetSessionConfigOptionRequest {
  std::string session_id;
  std::string config_id;
  SessionConfigValue value;
};
struct CancelNotification {
  std::string session_id;
};

// The answer to a permission request: {"outcome":{"outcome":"cancelled"}} or
// {"outcome":{"outcome":"selected","optionId":...}}.
struct RequestPermissionResponse {
  struct Cancelled {};
  struct Selected {
    std::string option_id;
  };
  std::variant<Cancelled, Selected> outcome;
};

void write_json(json::Writer& w, const InitializeRequest& r);
void write_json(json::Writer& w, const NewSessionRequest& r);
void write_json(json::Writer& w, const LoadSessionRequest& r);
void write_json(json::Writer& w, const PromptRequest& r);
void write_json(json::Writer& w, const CloseSessionRequest& r);
void write_json(json::Writer& w, const ListSessionsRequest& r);
void write_json(json::Writer& w, const SetSessionConfigOptionRequest& r);
void write_json(json::Writer& w, const CancelNotification& r);
void write_json(json::Writer& w, const RequestPermissionResponse& r);

// ---- what the agent sends ----------------------------------------------------------

struct SessionCapabilities {
  bool list = false;   // "list" present (an object)
  bool close = false;  // "close" present (an object)
};
struct AgentCapabilities {
  bool load_session = false;
  SessionCapabilities session_capabilities;
};
struct InitializeResponse {
  std::uint16_t protocol_version = 0;
  AgentCapabilities agent_capabilities;
  std::optional<Implementation> agent_info;
};

struct SessionMode {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool operator==(const SessionMode&) const = default;
};
struct SessionModeState {
  std::string current_mode_id;
  std::vector<SessionMode> available_modes;
  bool operator==(const SessionModeState&) const = default;
};

struct SessionConfigSelectOption {
  std::string value;
  std::string name;
  std::optional<std::string> description;
  bool operator==(const SessionConfigSelectOption&) const = default;
};
struct SessionConfigSelectGroup {
  std::string group;
  std::string name;
  std::vector<SessionConfigSelectOption> options;
  bool operator==(const SessionConfigSelectGroup&) const = default;
};
// The choices of a select option: a flat list, or a list of groups.
struct SessionConfigSelectOptions {
  std::variant<std::vector<SessionConfigSelectOption>, std::vector<SessionConfigSelectGroup>> kind;
  bool operator==(const SessionConfigSelectOptions&) const = default;
};
struct SessionConfigSelect {
  std::string current_value;
  SessionConfigSelectOptions options;
  bool operator==(const SessionConfigSelect&) const = default;
};
struct SessionConfigBoolean {
  bool current_value = false;
  bool operator==(const SessionConfigBoolean&) const = default;
};
// A session configuration option, its control tagged by "type": "select" or "boolean".
struct SessionConfigOption {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> category;  // "mode", "model", ... or any other text
  std::variant<SessionConfigSelect, SessionConfigBoolean> kind;
  bool operator==(const SessionConfigOption&) const = default;
};

struct NewSessionResponse {
  std::string session_id;
  std::optional<SessionModeState> modes;
  std::optional<std::vector<SessionConfigOption>> config_options;
};
struct LoadSessionResponse {
  std::optional<SessionModeState> modes;
  std::optional<std::vector<SessionConfigOption>> config_options;
};
struct PromptResponse {
  StopReason stop_reason = StopReason::EndTurn;
};
struct SessionInfo {
  std::string session_id;
  std::string cwd;
  std::optional<std::string> title;
  std::optional<std::string> updated_at;
  bool operator==(const SessionInfo&) const = default;
};
struct ListSessionsResponse {
  std::vector<SessionInfo> sessions;
  std::optional<std::string> next_cursor;
};
struct SetSessionConfigOptionResponse {
  std::vector<SessionConfigOption> config_options;
};

// ---- session updates -----------------------------------------------------------------

struct ContentChunk {
  ContentBlock content;
  std::optional<std::string> message_id;
  bool operator==(const ContentChunk&) const = default;
};

struct Content {
  ContentBlock content;
  bool operator==(const Content&) const = default;
};
struct Diff {
  std::string path;
  std::optional<std::string> old_text;
  std::string new_text;
  bool operator==(const Diff&) const = default;
};
struct Terminal {
  std::string terminal_id;
  bool operator==(const Terminal&) const = default;
};
// What a tool call produced, tagged by "type": "content", "diff", "terminal".
struct ToolCallContent {
  std::variant<Content, Diff, Terminal> kind;
  bool operator==(const ToolCallContent&) const = default;
};
struct ToolCallLocation {
  std::string path;
  std::optional<std::uint32_t> line;
  bool operator==(const ToolCallLocation&) const = default;
};

// "rawOutput" is read and dropped.
struct ToolCall {
  std::string tool_call_id;
  std::string title;
  std::optional<std::string> name;
  ToolKind kind = ToolKind::Other;
  ToolCallStatus status = ToolCallStatus::Pending;
  std::vector<ToolCallContent> content;
  std::vector<ToolCallLocation> locations;
  std::optional<json::Value> raw_input;
  bool operator==(const ToolCall&) const = default;
};
struct ToolCallUpdate {
  std::string tool_call_id;
  std::optional<ToolKind> kind;
  std::optional<ToolCallStatus> status;
  std::optional<std::string> title;
  std::optional<std::string> name;
  std::optional<std::vector<ToolCallContent>> content;
  std::optional<std::vector<ToolCallLocation>> locations;
  std::optional<json::Value> raw_input;
  bool operator==(const ToolCallUpdate&) const = default;
};

struct PlanEntry {
  std::string content;
  PlanEntryPriority priority = PlanEntryPriority::Medium;
  PlanEntryStatus status = PlanEntryStatus::Pending;
  bool operator==(const PlanEntry&) const = default;
};
struct Plan {
  std::vector<PlanEntry> entries;
  bool operator==(const Plan&) const = default;
};

struct AvailableCommand {
  std::string name;
  std::string description;
  std::optional<std::string> input_hint;  // the "hint" of an unstructured "input"
  bool operator==(const AvailableCommand&) const = default;
};
struct AvailableCommandsUpdate {
  std::vector<AvailableCommand> available_commands;
  bool operator==(const AvailableCommandsUpdate&) const = default;
};
struct CurrentModeUpdate {
  std::string current_mode_id;
  bool operator==(const CurrentModeUpdate&) const = default;
};
struct ConfigOptionUpdate {
  std::vector<SessionConfigOption> config_options;
  bool operator==(const ConfigOptionUpdate&) const = default;
};
// A member in three states: not sent (outer absent), sent as null (inner absent), sent as text.
using SentText = std::optional<std::optional<std::string>>;
struct SessionInfoUpdate {
  SentText title;
  SentText updated_at;
  bool operator==(const SessionInfoUpdate&) const = default;
};
struct Cost {
  double amount = 0;
  std::string currency;
  bool operator==(const Cost&) const = default;
};
struct UsageUpdate {
  std::uint64_t used = 0;
  std::uint64_t size = 0;
  std::optional<Cost> cost;
  bool operator==(const UsageUpdate&) const = default;
};

// One session update, tagged by "sessionUpdate". The three chunk kinds share ContentChunk.
struct SessionUpdate {
  struct UserMessageChunk : ContentChunk {};
  struct AgentMessageChunk : ContentChunk {};
  struct AgentThoughtChunk : ContentChunk {};
  std::variant<UserMessageChunk, AgentMessageChunk, AgentThoughtChunk, ToolCall, ToolCallUpdate, Plan,
               AvailableCommandsUpdate, CurrentModeUpdate, ConfigOptionUpdate, SessionInfoUpdate, UsageUpdate>
      kind;
  bool operator==(const SessionUpdate&) const = default;
};
// The "sessionUpdate" text of the update's kind.
std::string_view kind_name(const SessionUpdate& update);

// The parameters of "session/update".
struct SessionNotification {
  std::string session_id;
  SessionUpdate update;
};

struct PermissionOption {
  std::string option_id;
  std::string name;
  PermissionOptionKind kind = PermissionOptionKind::AllowOnce;
  bool operator==(const PermissionOption&) const = default;
};
// The parameters of "session/request_permission".
struct RequestPermissionRequest {
  std::string session_id;
  ToolCallUpdate tool_call;
  std::vector<PermissionOption> options;
};
// The parameters of "$/cancel_request".
struct CancelRequestNotification {
  RequestId request_id;
};

// Reads a whole text (one value, white space around it) as one of the records
// the agent sends: InitializeResponse, NewSessionResponse, LoadSessionResponse,
// PromptResponse, ListSessionsResponse, SetSessionConfigOptionResponse,
// SessionNotification, RequestPermissionRequest, CancelRequestNotification,
// PromptRequest (what the relay itself sent, read back) and SessionConfigOption.
template <class T>
std::expected<T, json::ReadError> from_json(std::string_view text);

}  // namespace relay::plugins::opencode_acp::acp::protocol
