#include "plugins/opencode_acp/acp/session.hpp"

#include <type_traits>

#include "util/utf8.hpp"

namespace relay::plugins::opencode_acp::acp {

namespace {

using json::Writer;
using E = AgentControlEvent;

void optional_text(Writer& w, std::string_view key, const std::optional<std::string>& value) {
  if (value) w.key(key).string(*value);
}

// The members that the full and the short view share, after the opening brace.
void write_identity(Writer& w, const std::string& session_id, const SessionCwd& cwd, config::AgentKind kind,
                    SessionStatus status) {
  w.key("session_id").string(session_id).key("cwd");
  write_json(w, cwd);
  w.key("agent_kind").string(config::to_string(kind)).key("status");
  write_json(w, status);
}

// The prompt an event names, when it is the running one.
PromptView* running(SessionView& view, std::uint64_t prompt_seq) {
  return view.prompt && view.prompt->prompt_seq == prompt_seq ? &*view.prompt : nullptr;
}

void assign(std::optional<std::string>& member, const protocol::SentText& sent) {
  if (sent) member = *sent;  // sent as null clears it; not sent keeps it
}

}  // namespace

std::string_view to_string(SessionStatus status) {
  switch (status) {
    case SessionStatus::Idle: return "idle";
    case SessionStatus::Prompting: return "prompting";
    case SessionStatus::Exited: return "exited";
    case SessionStatus::Closed: return "closed";
  }
  return "idle";
}

SessionCwd SessionCwd::from(const filesystem::ResolvedMountPath& dir) {
  SessionCwd cwd{dir.mount, {}};
  bool first = true;
  for (const auto& part : dir.relative) {
    // An empty name stands for a trailing separator; a "." counts only first.
    if (part.empty() || (part == std::filesystem::path(".") && !first)) continue;
    if (!first) cwd.path += '/';
#ifdef _WIN32
    const auto text = part.u8string();
    cwd.path.append(text.begin(), text.end());
#else
    cwd.path += util::utf8_lossy(part.native());
#endif
    first = false;
  }
  return cwd;
}

void SessionView::apply(const AgentControlEvent& event, std::uint64_t seq) {
  last_seq = seq;
  std::visit(
      [&](const auto& e) {
        using K = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<K, E::SessionOpened>) {
          status = SessionStatus::Idle;
          open_mode = e.mode;
          agent = e.agent;
          capabilities = e.capabilities;
          config_options = e.config_options;
          modes = e.modes;
        } else if constexpr (std::is_same_v<K, E::PromptStarted>) {
          status = SessionStatus::Prompting;
          prompt = PromptView{seq, false};
        } else if constexpr (std::is_same_v<K, E::CancelRequested>) {
          if (auto* p = running(*this, e.prompt_seq)) p->cancel_requested = true;
        } else if constexpr (std::is_same_v<K, E::PromptFinished> || std::is_same_v<K, E::PromptFailed>) {
          if (running(*this, e.prompt_seq)) {
            prompt.reset();
            if (status == SessionStatus::Prompting) status = SessionStatus::Idle;
          }
        } else if constexpr (std::is_same_v<K, E::AgentExited>) {
          status = SessionStatus::Exited;
          prompt.reset();
          exit = e.exit;
        } else if constexpr (std::is_same_v<K, E::SessionClosed>) {
          status = SessionStatus::Closed;
        } else if constexpr (std::is_same_v<K, E::AvailableCommandsUpdate>) {
          available_commands = e.commands;
        } else if constexpr (std::is_same_v<K, E::CurrentModeUpdate>) {
          if (modes) modes->current_mode_id = e.mode_id;
        } else if constexpr (std::is_same_v<K, E::ConfigOptionUpdate>) {
          config_options = e.config_options;
        } else if constexpr (std::is_same_v<K, E::SessionInfoUpdate>) {
          assign(title, e.title);
          assign(updated_at, e.updated_at);
        } else if constexpr (std::is_same_v<K, E::UsageUpdate>) {
          usage = UsageView{e.used, e.size, e.cost};
        } else if constexpr (std::is_same_v<K, E::PermissionRequested>) {
          pending_permissions.push_back(e.request);
        } else if constexpr (std::is_same_v<K, E::PermissionResolved>) {
          std::erase_if(pending_permissions, [&](const PermissionRequest& p) { return p.request_id == e.request_id; });
        }
        // Replay markers, chunks, tool calls, plans and undecodable frames change nothing else.
      },
      event.kind);
}

AgentControlEnvelope SessionState::record(AgentControlEvent event, util::UtcTime at) {
  const std::uint64_t seq = next_seq_++;
  view_.apply(event, seq);
  AgentControlEnvelope envelope{seq, at, std::move(event)};
  log_.append(envelope);
  return envelope;
}

SessionRead SessionState::read(std::string session_id, SessionCwd cwd, config::AgentKind agent_kind) const {
  return SessionRead{std::move(session_id), std::move(cwd), agent_kind, view_, log_.entries()};
}

namespace {

RunningAgent summary_from(std::string session_id, SessionCwd cwd, config::AgentKind agent_kind,
                          const SessionView& view) {
  return RunningAgent{std::move(session_id),
                      std::move(cwd),
                      agent_kind,
                      view.status,
                      view.title,
                      view.updated_at,
                      view.prompt ? std::optional(view.prompt->prompt_seq) : std::nullopt,
                      view.pending_permissions.size()};
}

}  // namespace

RunningAgent SessionState::summary(std::string session_id, SessionCwd cwd, config::AgentKind agent_kind) const {
  return summary_from(std::move(session_id), std::move(cwd), agent_kind, view_);
}

RunningAgent summary_of(const SessionRead& read) {
  return summary_from(read.session_id, read.cwd, read.agent_kind, read.view);
}

void write_json(Writer& w, SessionStatus status) { w.string(to_string(status)); }

void write_json(Writer& w, const SessionCwd& cwd) {
  w.begin_object().key("mount").string(cwd.mount).key("path").string(cwd.path).end_object();
}

void write_json(Writer& w, const PromptView& prompt) {
  w.begin_object()
      .key("prompt_seq")
      .number(prompt.prompt_seq)
      .key("cancel_requested")
      .boolean(prompt.cancel_requested)
      .end_object();
}

void write_json(Writer& w, const UsageView& usage) {
  w.begin_object().key("used").number(usage.used).key("size").number(usage.size);
  if (usage.cost) {
    w.key("cost");
    write_json(w, *usage.cost);
  }
  w.end_object();
}

void write_json(Writer& w, const SessionRead& read) {
  const SessionView& v = read.view;
  w.begin_object();
  write_identity(w, read.session_id, read.cwd, read.agent_kind, v.status);
  if (v.open_mode) w.key("open_mode").string(to_string(*v.open_mode));
  if (v.agent) {
    w.key("agent");
    write_json(w, *v.agent);
  }
  w.key("capabilities");
  write_json(w, v.capabilities);
  optional_text(w, "title", v.title);
  optional_text(w, "updated_at", v.updated_at);
  w.key("config_options");
  write_json(w, v.config_options);
  if (v.modes) {
    w.key("modes");
    write_json(w, *v.modes);
  }
  if (v.usage) {
    w.key("usage");
    write_json(w, *v.usage);
  }
  w.key("available_commands");
  write_json(w, v.available_commands);
  if (v.prompt) {
    w.key("prompt");
    write_json(w, *v.prompt);
  }
  w.key("pending_permissions");
  write_json(w, v.pending_permissions);
  if (v.exit) {
    w.key("exit");
    write_json(w, *v.exit);
  }
  w.key("last_seq").number(v.last_seq).key("events");
  write_json(w, read.events);
  w.end_object();
}

void write_json(Writer& w, const RunningAgent& agent) {
  w.begin_object();
  write_identity(w, agent.session_id, agent.cwd, agent.agent_kind, agent.status);
  optional_text(w, "title", agent.title);
  optional_text(w, "updated_at", agent.updated_at);
  if (agent.prompt_seq) w.key("prompt_seq").number(*agent.prompt_seq);
  w.key("pending_permissions").number(agent.pending_permissions).end_object();
}

}  // namespace relay::plugins::opencode_acp::acp
