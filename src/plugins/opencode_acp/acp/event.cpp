#include "plugins/opencode_acp/acp/event.hpp"

#include <array>

namespace relay::plugins::opencode_acp::acp {

namespace {

using json::Writer;

void optional_text(Writer& w, std::string_view key, const std::optional<std::string>& value) {
  if (value) w.key(key).string(*value);
}

// A member in three states: omitted, null, or the text.
void sent_text(Writer& w, std::string_view key, const protocol::SentText& value) {
  if (!value) return;
  w.key(key);
  if (*value) w.string(**value);
  else w.null();
}

void write_chunk(Writer& w, const MessageChunk& chunk) {
  optional_text(w, "message_id", chunk.message_id);
  w.key("content");
  write_json(w, chunk.content);
}

void write_tool_call(Writer& w, const ToolCallView& call) {
  w.key("tool_call_id").string(call.tool_call_id).key("title").string(call.title);
  optional_text(w, "name", call.name);
  w.key("kind").string(protocol::to_string(call.kind)).key("status").string(protocol::to_string(call.status));
  w.key("content");
  write_json(w, call.content);
  w.key("locations");
  write_json(w, call.locations);
  if (call.raw_input) w.key("raw_input").value(*call.raw_input);
}

// The members of a patch, after whatever precedes them in its object.
void write_patch_members(Writer& w, const ToolCallPatch& patch) {
  w.key("tool_call_id").string(patch.tool_call_id);
  optional_text(w, "title", patch.title);
  optional_text(w, "name", patch.name);
  if (patch.kind) w.key("kind").string(protocol::to_string(*patch.kind));
  if (patch.status) w.key("status").string(protocol::to_string(*patch.status));
  if (patch.content) {
    w.key("content");
    write_json(w, *patch.content);
  }
  if (patch.locations) {
    w.key("locations");
    write_json(w, *patch.locations);
  }
  if (patch.raw_input) w.key("raw_input").value(*patch.raw_input);
}

void write_request_members(Writer& w, const PermissionRequest& request) {
  w.key("request_id");
  protocol::write_json(w, request.request_id);
  w.key("tool_call");
  write_json(w, request.tool_call);
  w.key("options");
  write_json(w, request.options);
}

void write_choice(Writer& w, const ConfigChoice& choice) {
  w.begin_object().key("value").string(choice.value).key("name").string(choice.name);
  optional_text(w, "description", choice.description);
  w.end_object();
}

void write_choices(Writer& w, const std::vector<ConfigChoice>& choices) {
  w.begin_array();
  for (const auto& c : choices) write_choice(w, c);
  w.end_array();
}

// The members of each kind after "type".
struct EventMembers {
  Writer& w;
  using E = AgentControlEvent;

  void operator()(const E::SessionOpened& e) const {
    w.key("session_id").string(e.session_id).key("mode").string(to_string(e.mode));
    if (e.agent) {
      w.key("agent");
      write_json(w, *e.agent);
    }
    w.key("capabilities");
    write_json(w, e.capabilities);
    w.key("config_options");
    write_json(w, e.config_options);
    if (e.modes) {
      w.key("modes");
      write_json(w, *e.modes);
    }
  }
  void operator()(const E::HistoryReplayStarted&) const {}
  void operator()(const E::HistoryReplayFinished&) const {}
  void operator()(const E::PromptStarted& e) const { w.key("text").string(e.text); }
  void operator()(const E::CancelRequested& e) const { w.key("prompt_seq").number(e.prompt_seq); }
  void operator()(const E::PromptFinished& e) const {
    w.key("prompt_seq").number(e.prompt_seq).key("stop_reason").string(protocol::to_string(e.stop_reason));
  }
  void operator()(const E::PromptFailed& e) const {
    w.key("prompt_seq").number(e.prompt_seq).key("error");
    write_json(w, e.error);
  }
  void operator()(const E::AgentExited& e) const {
    w.key("expected").boolean(e.expected).key("exit");
    write_json(w, e.exit);
  }
  void operator()(const E::SessionClosed&) const {}
  void operator()(const E::UserMessageChunk& e) const { write_chunk(w, e.chunk); }
  void operator()(const E::AgentMessageChunk& e) const { write_chunk(w, e.chunk); }
  void operator()(const E::AgentThoughtChunk& e) const { write_chunk(w, e.chunk); }
  void operator()(const E::ToolCall& e) const { write_tool_call(w, e.call); }
  void operator()(const E::ToolCallUpdate& e) const { write_patch_members(w, e.patch); }
  void operator()(const E::Plan& e) const {
    w.key("entries");
    write_json(w, e.entries);
  }
  void operator()(const E::AvailableCommandsUpdate& e) const {
    w.key("commands");
    write_json(w, e.commands);
  }
  void operator()(const E::CurrentModeUpdate& e) const { w.key("mode_id").string(e.mode_id); }
  void operator()(const E::ConfigOptionUpdate& e) const {
    w.key("config_options");
    write_json(w, e.config_options);
  }
  void operator()(const E::SessionInfoUpdate& e) const {
    sent_text(w, "title", e.title);
    sent_text(w, "updated_at", e.updated_at);
  }
  void operator()(const E::UsageUpdate& e) const {
    w.key("used").number(e.used).key("size").number(e.size);
    if (e.cost) {
      w.key("cost");
      write_json(w, *e.cost);
    }
  }
  void operator()(const E::PermissionRequested& e) const { write_request_members(w, e.request); }
  void operator()(const E::PermissionResolved& e) const {
    w.key("request_id");
    protocol::write_json(w, e.request_id);
    w.key("resolution");
    write_json(w, e.resolution);
  }
  void operator()(const E::FrameUndecodable& e) const {
    w.key("frame").string(to_string(e.frame)).key("error").string(e.error);
  }
};

constexpr std::array<std::string_view, 23> kEventTypes = {
    "session_opened",      "history_replay_started", "history_replay_finished",  "prompt_started",
    "cancel_requested",    "prompt_finished",        "prompt_failed",            "agent_exited",
    "session_closed",      "user_message_chunk",     "agent_message_chunk",      "agent_thought_chunk",
    "tool_call",           "tool_call_update",       "plan",                     "available_commands_update",
    "current_mode_update", "config_option_update",   "session_info_update",      "usage_update",
    "permission_requested", "permission_resolved",   "frame_undecodable"};
static_assert(std::variant_size_v<AgentControlEvent::Kind> == kEventTypes.size());

}  // namespace

std::string_view to_string(OpenMode mode) { return mode == OpenMode::New ? "new" : "load"; }

std::string_view to_string(FrameKind frame) {
  switch (frame) {
    case FrameKind::Line: return "line";
    case FrameKind::SessionUpdate: return "session_update";
    case FrameKind::PermissionRequest: return "permission_request";
    case FrameKind::Response: return "response";
  }
  return "line";
}

std::string_view AgentControlEvent::type() const { return kEventTypes[kind.index()]; }

MessageChunk* AgentControlEvent::message_chunk() {
  if (auto* c = std::get_if<UserMessageChunk>(&kind)) return &c->chunk;
  if (auto* c = std::get_if<AgentMessageChunk>(&kind)) return &c->chunk;
  if (auto* c = std::get_if<AgentThoughtChunk>(&kind)) return &c->chunk;
  return nullptr;
}

const MessageChunk* AgentControlEvent::message_chunk() const {
  return const_cast<AgentControlEvent*>(this)->message_chunk();
}

void write_json(Writer& w, const AgentControlEnvelope& envelope) {
  w.begin_object().key("seq").number(envelope.seq);
  w.key("at").string(util::format_rfc3339(envelope.at, util::TimeStyle::z_auto));
  w.key("event");
  write_json(w, envelope.event);
  w.end_object();
}

void write_json(Writer& w, const AgentControlEvent& event) {
  w.begin_object().key("type").string(event.type());
  std::visit(EventMembers{w}, event.kind);
  w.end_object();
}

void write_json(Writer& w, const AgentInfo& info) {
  w.begin_object().key("name").string(info.name);
  optional_text(w, "title", info.title);
  w.key("version").string(info.version).end_object();
}

void write_json(Writer& w, const AgentFeatures& features) {
  w.begin_object().key("load").boolean(features.load).key("list").boolean(features.list);
  w.key("close").boolean(features.close).end_object();
}

void write_json(Writer& w, const ModeState& modes) {
  w.begin_object().key("current_mode_id").string(modes.current_mode_id).key("available_modes").begin_array();
  for (const auto& mode : modes.available_modes) {
    w.begin_object().key("id").string(mode.id).key("name").string(mode.name);
    optional_text(w, "description", mode.description);
    w.end_object();
  }
  w.end_array().end_object();
}

void write_json(Writer& w, const ConfigOption& option) {
  w.begin_object().key("id").string(option.id).key("name").string(option.name);
  optional_text(w, "description", option.description);
  optional_text(w, "category", option.category);
  w.key("control").begin_object();
  if (auto* select = std::get_if<ConfigControl::Select>(&option.control.kind)) {
    w.key("type").string("select").key("current_value").string(select->current_value);
    w.key("choices").begin_object();
    if (auto* flat = std::get_if<ConfigChoices::Ungrouped>(&select->choices.kind)) {
      w.key("kind").string("ungrouped").key("options");
      write_choices(w, flat->options);
    } else {
      const auto& grouped = std::get<ConfigChoices::Grouped>(select->choices.kind);
      w.key("kind").string("grouped").key("groups").begin_array();
      for (const auto& group : grouped.groups) {
        w.begin_object().key("group").string(group.group).key("name").string(group.name).key("options");
        write_choices(w, group.options);
        w.end_object();
      }
      w.end_array();
    }
    w.end_object();
  } else {
    const auto& flag = std::get<ConfigControl::Boolean>(option.control.kind);
    w.key("type").string("boolean").key("current_value").boolean(flag.current_value);
  }
  w.end_object().end_object();
}

void write_json(Writer& w, const ContentPart& part) {
  w.begin_object();
  std::visit(
      [&w](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ContentPart::Text>) {
          w.key("type").string("text").key("text").string(p.text);
        } else if constexpr (std::is_same_v<T, ContentPart::ResourceLink>) {
          w.key("type").string("resource_link").key("uri").string(p.uri).key("name").string(p.name);
          optional_text(w, "title", p.title);
          optional_text(w, "mime_type", p.mime_type);
        } else if constexpr (std::is_same_v<T, ContentPart::Resource>) {
          w.key("type").string("resource").key("uri").string(p.uri);
          optional_text(w, "mime_type", p.mime_type);
          optional_text(w, "text", p.text);
        } else if constexpr (std::is_same_v<T, ContentPart::Image>) {
          w.key("type").string("image").key("mime_type").string(p.mime_type);
          optional_text(w, "uri", p.uri);
        } else if constexpr (std::is_same_v<T, ContentPart::Audio>) {
          w.key("type").string("audio").key("mime_type").string(p.mime_type);
        } else {
          w.key("type").string("unsupported");
        }
      },
      part.kind);
  w.end_object();
}

void write_json(Writer& w, const AgentPath& path) {
  w.begin_object();
  if (path.scope == AgentPath::Scope::Mount) w.key("scope").string("mount").key("path").string(path.path);
  else w.key("scope").string("host").key("path").path(std::string_view(path.path));
  w.end_object();
}

void write_json(Writer& w, const ToolContent& content) {
  w.begin_object();
  if (auto* c = std::get_if<ToolContent::Content>(&content.kind)) {
    w.key("type").string("content").key("content");
    write_json(w, c->content);
  } else if (auto* d = std::get_if<ToolContent::Diff>(&content.kind)) {
    w.key("type").string("diff").key("path");
    write_json(w, d->path);
    optional_text(w, "old_text", d->old_text);
    w.key("new_text").string(d->new_text);
  } else {
    w.key("type").string("terminal").key("terminal_id").string(std::get<ToolContent::Terminal>(content.kind).terminal_id);
  }
  w.end_object();
}

void write_json(Writer& w, const ToolLocation& location) {
  w.begin_object().key("path");
  write_json(w, location.path);
  if (location.line) w.key("line").number(*location.line);
  w.end_object();
}

void write_json(Writer& w, const ToolCallPatch& patch) {
  w.begin_object();
  write_patch_members(w, patch);
  w.end_object();
}

void write_json(Writer& w, const PlanEntry& entry) {
  w.begin_object().key("content").string(entry.content);
  w.key("priority").string(protocol::to_string(entry.priority)).key("status").string(protocol::to_string(entry.status));
  w.end_object();
}

void write_json(Writer& w, const AvailableCommand& command) {
  w.begin_object().key("name").string(command.name).key("description").string(command.description);
  optional_text(w, "input_hint", command.input_hint);
  w.end_object();
}

void write_json(Writer& w, const Cost& cost) {
  w.begin_object().key("amount").number(cost.amount).key("currency").string(cost.currency).end_object();
}

void write_json(Writer& w, const PermissionChoice& choice) {
  w.begin_object().key("option_id").string(choice.option_id).key("name").string(choice.name);
  w.key("kind").string(protocol::to_string(choice.kind)).end_object();
}

void write_json(Writer& w, const PermissionRequest& request) {
  w.begin_object();
  write_request_members(w, request);
  w.end_object();
}

void write_json(Writer& w, const PermissionResolution& resolution) {
  w.begin_object();
  if (auto* selected = std::get_if<PermissionResolution::Selected>(&resolution.kind))
    w.key("outcome").string("selected").key("option_id").string(selected->option_id);
  else if (std::holds_alternative<PermissionResolution::Cancelled>(resolution.kind))
    w.key("outcome").string("cancelled");
  else if (std::holds_alternative<PermissionResolution::Withdrawn>(resolution.kind))
    w.key("outcome").string("withdrawn");
  else
    w.key("outcome").string("agent_exited");
  w.end_object();
}

void write_json(Writer& w, const PromptError& error) {
  w.begin_object();
  if (auto* rpc = std::get_if<PromptError::Rpc>(&error.kind))
    w.key("kind").string("rpc").key("code").number(rpc->code).key("message").string(rpc->message);
  else if (auto* undecodable = std::get_if<PromptError::Undecodable>(&error.kind))
    w.key("kind").string("undecodable").key("error").string(undecodable->error);
  else
    w.key("kind").string("agent_exited");
  w.end_object();
}

void write_json(Writer& w, const AcpExit& exit) {
  w.begin_object().key("code");
  if (exit.code) w.number(*exit.code);
  else w.null();
  w.key("signal");
  if (exit.signal) w.number(*exit.signal);
  else w.null();
  w.key("stderr_tail").string(exit.stderr_tail).end_object();
}

}  // namespace relay::plugins::opencode_acp::acp
