#pragma once
// The control events of a coding-agent session: everything a client of the
// relay can observe of a session, stamped with its sequence number and time,
// and their one JSON form.
//
// Every record is a value: copies are deep. JSON is written compactly with the
// members in declaration order, a union's tag first; "omitted when absent"
// members are left out, the others written (null when absent). Nothing reads
// these records back from JSON.
//
// The conversions from the agent's protocol records (`from_update`, `from_acp`,
// `from_host`, ...) decide what of the agent's data reaches clients: raw
// content bytes, "_meta", annotations and raw tool output never do, and paths
// inside the session's mount are told relative to its root.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "plugins/opencode_acp/acp/exit.hpp"
#include "plugins/opencode_acp/acp/protocol.hpp"
#include "util/time.hpp"

namespace relay::plugins::opencode_acp::acp {

using protocol::PermissionOptionKind;
using protocol::PlanEntryPriority;
using protocol::PlanEntryStatus;
using protocol::RequestId;
using protocol::StopReason;
using protocol::ToolCallStatus;
using protocol::ToolKind;

// How the session was opened: "new" or "load".
enum class OpenMode { New, Load };

// The agent's self-description from the handshake.
struct AgentInfo {
  std::string name;
  std::optional<std::string> title;  // omitted when absent
  std::string version;

  static AgentInfo from(protocol::Implementation info);
  bool operator==(const AgentInfo&) const = default;
};

// What the agent can do, as clients see it.
struct AgentFeatures {
  bool load = false;   // can load stored sessions
  bool list = false;   // can list stored sessions
  bool close = false;  // can close sessions

  // "loadSession", and whether session listing and closing are advertised.
  static AgentFeatures from(const protocol::AgentCapabilities& capabilities);
  bool operator==(const AgentFeatures&) const = default;
};

struct Mode {
  std::string id;
  std::string name;
  std::optional<std::string> description;  // omitted when absent
  bool operator==(const Mode&) const = default;
};

struct ModeState {
  std::string current_mode_id;
  std::vector<Mode> available_modes;

  static ModeState from(protocol::SessionModeState state);
  bool operator==(const ModeState&) const = default;
};

struct ConfigChoice {
  std::string value;
  std::string name;
  std::optional<std::string> description;  // omitted when absent

  static ConfigChoice from(protocol::SessionConfigSelectOption option);
  bool operator==(const ConfigChoice&) const = default;
};

struct ConfigChoiceGroup {
  std::string group;
  std::string name;
  std::vector<ConfigChoice> options;
  bool operator==(const ConfigChoiceGroup&) const = default;
};

// Tagged by "kind": "ungrouped" or "grouped".
struct ConfigChoices {
  struct Ungrouped {
    std::vector<ConfigChoice> options;
    bool operator==(const Ungrouped&) const = default;
  };
  struct Grouped {
    std::vector<ConfigChoiceGroup> groups;
    bool operator==(const Grouped&) const = default;
  };
  std::variant<Ungrouped, Grouped> kind;

  static ConfigChoices from_acp(protocol::SessionConfigSelectOptions options);
  bool operator==(const ConfigChoices&) const = default;
};

// Tagged by "type": "select" or "boolean".
struct ConfigControl {
  struct Select {
    std::string current_value;  // the id of the chosen value
    ConfigChoices choices;
    bool operator==(const Select&) const = default;
  };
  struct Boolean {
    bool current_value = false;
    bool operator==(const Boolean&) const = default;
  };
  std::variant<Select, Boolean> kind;
  bool operator==(const ConfigControl&) const = default;
};

// One configuration option of the session.
struct ConfigOption {
  std::string id;
  std::string name;
  std::optional<std::string> description;  // omitted when absent
  std::optional<std::string> category;     // omitted when absent; the protocol's text
  ConfigControl control;

  static ConfigOption from_acp(protocol::SessionConfigOption option);
  static std::vector<ConfigOption> from_acp_list(std::vector<protocol::SessionConfigOption> options);
  bool operator==(const ConfigOption&) const = default;
};

// A block of content, tagged by "type". No kind carries raw bytes.
struct ContentPart {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct ResourceLink {
    std::string uri;
    std::string name;
    std::optional<std::string> title;      // omitted when absent
    std::optional<std::string> mime_type;  // omitted when absent
    bool operator==(const ResourceLink&) const = default;
  };
  struct Resource {
    std::string uri;
    std::optional<std::string> mime_type;  // omitted when absent
    std::optional<std::string> text;       // omitted when absent (blob contents)
    bool operator==(const Resource&) const = default;
  };
  struct Image {
    std::string mime_type;
    std::optional<std::string> uri;  // omitted when absent
    bool operator==(const Image&) const = default;
  };
  struct Audio {
    std::string mime_type;
    bool operator==(const Audio&) const = default;
  };
  struct Unsupported {
    bool operator==(const Unsupported&) const = default;
  };
  std::variant<Text, ResourceLink, Resource, Image, Audio, Unsupported> kind;

  static ContentPart from(protocol::ContentBlock block);
  bool operator==(const ContentPart&) const = default;
};

// One streamed piece of a message: "message_id" (omitted when absent) before "content".
struct MessageChunk {
  std::optional<std::string> message_id;
  ContentPart content;
  bool operator==(const MessageChunk&) const = default;
};

// A file path reported by the agent, tagged by "scope": inside the session's
// mount ("mount", relative to its root, parts joined with "/", "" for the root)
// or elsewhere ("host", exactly as the agent reported it).
struct AgentPath {
  enum class Scope { Mount, Host };
  Scope scope = Scope::Host;
  std::string path;

  // Normalises `reported` lexically ("." dropped, ".." removes the part before
  // it) and tells it inside `root` (used as it is, compared part by part) when
  // it lies there; otherwise keeps it exactly as reported. No file system access.
  static AgentPath from_host(std::string_view reported, const std::filesystem::path& root);
  bool operator==(const AgentPath&) const = default;
};

// What a tool call produced, tagged by "type".
struct ToolContent {
  struct Content {
    ContentPart content;
    bool operator==(const Content&) const = default;
  };
  struct Diff {
    AgentPath path;
    std::optional<std::string> old_text;  // omitted when absent
    std::string new_text;
    bool operator==(const Diff&) const = default;
  };
  struct Terminal {
    std::string terminal_id;
    bool operator==(const Terminal&) const = default;
  };
  std::variant<Content, Diff, Terminal> kind;

  static std::vector<ToolContent> from_acp_list(std::vector<protocol::ToolCallContent> list,
                                                const std::filesystem::path& root);
  bool operator==(const ToolContent&) const = default;
};

// A place that a tool call touches.
struct ToolLocation {
  AgentPath path;
  std::optional<std::uint32_t> line;  // omitted when absent

  static std::vector<ToolLocation> from_acp_list(std::vector<protocol::ToolCallLocation> list,
                                                 const std::filesystem::path& root);
  bool operator==(const ToolLocation&) const = default;
};

// A tool call as first reported.
struct ToolCallView {
  std::string tool_call_id;
  std::string title;
  std::optional<std::string> name;  // omitted when absent
  ToolKind kind = ToolKind::Other;
  ToolCallStatus status = ToolCallStatus::Pending;
  std::vector<ToolContent> content;
  std::vector<ToolLocation> locations;
  std::optional<json::Value> raw_input;  // omitted when absent; the agent's value, members in order
  bool operator==(const ToolCallView&) const = default;
};

// A change to a tool call (and the tool call shown with a permission request):
// every member but the id is omitted when absent; a list present replaces the
// earlier one and may be empty.
struct ToolCallPatch {
  std::string tool_call_id;
  std::optional<std::string> title;
  std::optional<std::string> name;
  std::optional<ToolKind> kind;
  std::optional<ToolCallStatus> status;
  std::optional<std::vector<ToolContent>> content;
  std::optional<std::vector<ToolLocation>> locations;
  std::optional<json::Value> raw_input;

  static ToolCallPatch from_acp(protocol::ToolCallUpdate update, const std::filesystem::path& root);
  bool operator==(const ToolCallPatch&) const = default;
};

struct PlanEntry {
  std::string content;
  PlanEntryPriority priority = PlanEntryPriority::Medium;
  PlanEntryStatus status = PlanEntryStatus::Pending;

  static PlanEntry from(protocol::PlanEntry entry);
  bool operator==(const PlanEntry&) const = default;
};

struct AvailableCommand {
  std::string name;
  std::string description;
  std::optional<std::string> input_hint;  // omitted when absent

  static AvailableCommand from(protocol::AvailableCommand command);
  bool operator==(const AvailableCommand&) const = default;
};

struct Cost {
  double amount = 0;
  std::string currency;
  bool operator==(const Cost&) const = default;
};

struct PermissionChoice {
  std::string option_id;
  std::string name;
  PermissionOptionKind kind = PermissionOptionKind::AllowOnce;

  static PermissionChoice from(protocol::PermissionOption option);
  bool operator==(const PermissionChoice&) const = default;
};

// A permission request of the agent awaiting the user's answer.
struct PermissionRequest {
  RequestId request_id;  // the JSON-RPC id of the agent's request, as sent
  ToolCallPatch tool_call;
  std::vector<PermissionChoice> options;
  bool operator==(const PermissionRequest&) const = default;
};

// How a permission request ended, tagged by "outcome".
struct PermissionResolution {
  struct Selected {
    std::string option_id;
    bool operator==(const Selected&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  struct Withdrawn {
    bool operator==(const Withdrawn&) const = default;
  };
  struct AgentExited {
    bool operator==(const AgentExited&) const = default;
  };
  std::variant<Selected, Cancelled, Withdrawn, AgentExited> kind;
  bool operator==(const PermissionResolution&) const = default;
};

// Why a prompt failed, tagged by "kind".
struct PromptError {
  struct Rpc {
    std::int32_t code = 0;  // the agent's JSON-RPC error code
    std::string message;    // the display form of the agent's error
    bool operator==(const Rpc&) const = default;
  };
  struct Undecodable {
    std::string error;
    bool operator==(const Undecodable&) const = default;
  };
  struct AgentExited {
    bool operator==(const AgentExited&) const = default;
  };
  std::variant<Rpc, Undecodable, AgentExited> kind = Rpc{};
  bool operator==(const PromptError&) const = default;
};

// Which kind of agent message failed to decode.
enum class FrameKind { Line, SessionUpdate, PermissionRequest, Response };

// A session event, tagged by "type". The records of the session-opened event,
// the message chunks, tool calls and permission requests are written inline
// after "type".
struct AgentControlEvent {
  struct SessionOpened {
    std::string session_id;
    OpenMode mode = OpenMode::New;
    std::optional<AgentInfo> agent;  // omitted when absent
    AgentFeatures capabilities;
    std::vector<ConfigOption> config_options;
    std::optional<ModeState> modes;  // omitted when absent
    bool operator==(const SessionOpened&) const = default;
  };
  struct HistoryReplayStarted {
    bool operator==(const HistoryReplayStarted&) const = default;
  };
  struct HistoryReplayFinished {
    bool operator==(const HistoryReplayFinished&) const = default;
  };
  struct PromptStarted {
    std::string text;
    bool operator==(const PromptStarted&) const = default;
  };
  struct CancelRequested {
    std::uint64_t prompt_seq = 0;
    bool operator==(const CancelRequested&) const = default;
  };
  struct PromptFinished {
    std::uint64_t prompt_seq = 0;
    StopReason stop_reason = StopReason::EndTurn;
    bool operator==(const PromptFinished&) const = default;
  };
  struct PromptFailed {
    std::uint64_t prompt_seq = 0;
    PromptError error;
    bool operator==(const PromptFailed&) const = default;
  };
  struct AgentExited {
    bool expected = false;  // ended because the relay closed the session
    AcpExit exit;
    bool operator==(const AgentExited&) const = default;
  };
  struct SessionClosed {
    bool operator==(const SessionClosed&) const = default;
  };
  struct UserMessageChunk {
    MessageChunk chunk;
    bool operator==(const UserMessageChunk&) const = default;
  };
  struct AgentMessageChunk {
    MessageChunk chunk;
    bool operator==(const AgentMessageChunk&) const = default;
  };
  struct AgentThoughtChunk {
    MessageChunk chunk;
    bool operator==(const AgentThoughtChunk&) const = default;
  };
  struct ToolCall {
    ToolCallView call;
    bool operator==(const ToolCall&) const = default;
  };
  struct ToolCallUpdate {
    ToolCallPatch patch;
    bool operator==(const ToolCallUpdate&) const = default;
  };
  struct Plan {
    std::vector<PlanEntry> entries;
    bool operator==(const Plan&) const = default;
  };
  struct AvailableCommandsUpdate {
    std::vector<AvailableCommand> commands;
    bool operator==(const AvailableCommandsUpdate&) const = default;
  };
  struct CurrentModeUpdate {
    std::string mode_id;
    bool operator==(const CurrentModeUpdate&) const = default;
  };
  struct ConfigOptionUpdate {
    std::vector<ConfigOption> config_options;
    bool operator==(const ConfigOptionUpdate&) const = default;
  };
  // Each member in three states: not sent (omitted), sent as null (null), sent as text.
  struct SessionInfoUpdate {
    protocol::SentText title;
    protocol::SentText updated_at;
    bool operator==(const SessionInfoUpdate&) const = default;
  };
  struct UsageUpdate {
    std::uint64_t used = 0;
    std::uint64_t size = 0;
    std::optional<Cost> cost;  // omitted when absent
    bool operator==(const UsageUpdate&) const = default;
  };
  struct PermissionRequested {
    PermissionRequest request;
    bool operator==(const PermissionRequested&) const = default;
  };
  struct PermissionResolved {
    RequestId request_id;
    PermissionResolution resolution;
    bool operator==(const PermissionResolved&) const = default;
  };
  struct FrameUndecodable {
    FrameKind frame = FrameKind::Line;
    std::string error;  // the decoder's message
    bool operator==(const FrameUndecodable&) const = default;
  };

  // The 23 kinds in their declaration order.
  using Kind = std::variant<SessionOpened, HistoryReplayStarted, HistoryReplayFinished, PromptStarted,
                            CancelRequested, PromptFinished, PromptFailed, AgentExited, SessionClosed,
                            UserMessageChunk, AgentMessageChunk, AgentThoughtChunk, ToolCall, ToolCallUpdate, Plan,
                            AvailableCommandsUpdate, CurrentModeUpdate, ConfigOptionUpdate, SessionInfoUpdate,
                            UsageUpdate, PermissionRequested, PermissionResolved, FrameUndecodable>;
  // (Initialised here: the kinds' own member defaults are not usable before this class is complete.)
  Kind kind = SessionOpened{};

  // The "type" text of the event's kind ("session_opened", ...).
  std::string_view type() const;
  // The chunk of a message-chunk event (any of the three kinds), else null.
  MessageChunk* message_chunk();
  const MessageChunk* message_chunk() const;

  // The event of one session update: the same "type" as its "sessionUpdate";
  // paths are told against the mount `root`.
  static AgentControlEvent from_update(protocol::SessionUpdate update, const std::filesystem::path& root);

  bool operator==(const AgentControlEvent&) const = default;
};

// One stamped event: {"seq":...,"at":...,"event":{...}}, "at" RFC 3339 UTC with
// "Z" and the shortest exact fraction (none, 3, 6 or 9 digits).
struct AgentControlEnvelope {
  std::uint64_t seq = 0;  // the event's sequence number within its session
  util::UtcTime at{};     // when the session stamped the event
  AgentControlEvent event;
  bool operator==(const AgentControlEnvelope&) const = default;
};

// ---- the one JSON form ---------------------------------------------------------------------
// Writing fails only for a "host" path that is not valid UTF-8 ("path contains
// invalid UTF-8 characters"); the writer then holds the failure.

std::string_view to_string(OpenMode mode);
std::string_view to_string(FrameKind frame);

void write_json(json::Writer& w, const AgentControlEnvelope& envelope);
void write_json(json::Writer& w, const AgentControlEvent& event);
void write_json(json::Writer& w, const AgentInfo& info);
void write_json(json::Writer& w, const AgentFeatures& features);
void write_json(json::Writer& w, const ModeState& modes);
void write_json(json::Writer& w, const ConfigOption& option);
void write_json(json::Writer& w, const ContentPart& part);
void write_json(json::Writer& w, const AgentPath& path);
void write_json(json::Writer& w, const ToolContent& content);
void write_json(json::Writer& w, const ToolLocation& location);
void write_json(json::Writer& w, const ToolCallPatch& patch);
void write_json(json::Writer& w, const PlanEntry& entry);
void write_json(json::Writer& w, const AvailableCommand& command);
void write_json(json::Writer& w, const Cost& cost);
void write_json(json::Writer& w, const PermissionChoice& choice);
void write_json(json::Writer& w, const PermissionRequest& request);
void write_json(json::Writer& w, const PermissionResolution& resolution);
void write_json(json::Writer& w, const PromptError& error);
void write_json(json::Writer& w, const AcpExit& exit);

// A list of any of these records, in order.
template <class T>
void write_json(json::Writer& w, const std::vector<T>& items) {
  w.begin_array();
  for (const auto& item : items) write_json(w, item);
  w.end_array();
}

}  // namespace relay::plugins::opencode_acp::acp
