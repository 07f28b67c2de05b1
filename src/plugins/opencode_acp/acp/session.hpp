#pragma once
// What the relay shows of a coding-agent session: the view folded from every
// event the session emits, its state (view, numbering and event log), and the
// full and short records that the HTTP API returns.
//
// Nothing here waits, locks or fails: plain values, a fold, and JSON writers.
// The session's actor owns its `SessionState`; reads get independent copies.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "json/bind.hpp"
#include "json/writer.hpp"
#include "plugins/filesystem/path_guard.hpp"
#include "plugins/opencode_acp/acp/event.hpp"
#include "plugins/opencode_acp/acp/event_log.hpp"
#include "util/time.hpp"

namespace relay::plugins::opencode_acp::acp {

// The state of a session as clients see it.
enum class SessionStatus {
  Idle,       // open, no prompt running (also before the session is opened)
  Prompting,  // a prompt runs
  Exited,     // the agent process has ended
  Closed,     // the session was closed
};

// "idle", "prompting", "exited", "closed".
std::string_view to_string(SessionStatus status);

// A session's working directory: a mount and a path inside it, parts joined with "/".
// Read from request bodies as {"mount","path"} (both required, nothing else) or
// ["mount","path"]; the texts are taken as they are.
struct SessionCwd {
  std::string mount;
  std::string path;

  // The mount's name and the relative path's parts joined with "/": repeated
  // and trailing separators vanish, a "." is kept only as the first part, and
  // bytes that are not UTF-8 become U+FFFD.
  static SessionCwd from(const filesystem::ResolvedMountPath& dir);
  bool operator==(const SessionCwd&) const = default;
};

// The running prompt.
struct PromptView {
  std::uint64_t prompt_seq = 0;  // the number of its "prompt_started" event
  bool cancel_requested = false;
  bool operator==(const PromptView&) const = default;
};

// The agent's last reported context usage.
struct UsageView {
  std::uint64_t used = 0;
  std::uint64_t size = 0;
  std::optional<Cost> cost;  // omitted when absent
  bool operator==(const UsageView&) const = default;
};

// The folded state of one session; a new view is the state before any event.
struct SessionView {
  SessionStatus status = SessionStatus::Idle;
  std::optional<OpenMode> open_mode;
  std::optional<AgentInfo> agent;
  AgentFeatures capabilities;
  std::optional<std::string> title;
  std::optional<std::string> updated_at;
  std::vector<ConfigOption> config_options;
  std::optional<ModeState> modes;
  std::optional<UsageView> usage;
  std::vector<AvailableCommand> available_commands;
  std::optional<PromptView> prompt;
  std::vector<PermissionRequest> pending_permissions;  // in arrival order
  std::optional<AcpExit> exit;
  std::uint64_t last_seq = 0;

  // Folds one event that received the number `seq`: `last_seq` becomes `seq`,
  // then the event's kind decides what else changes.
  void apply(const AgentControlEvent& event, std::uint64_t seq);
  bool operator==(const SessionView&) const = default;
};

// The full view of a session: a read, a start or a reopening answers with it.
struct SessionRead {
  std::string session_id;
  SessionCwd cwd;
  config::AgentKind agent_kind = config::AgentKind::Opencode;
  SessionView view;                         // written inline, member by member
  std::vector<AgentControlEnvelope> events;  // the event log, oldest first
  bool operator==(const SessionRead&) const = default;
};

// The short view of a running session, one per entry of the list of running agents.
struct RunningAgent {
  std::string session_id;
  SessionCwd cwd;
  config::AgentKind agent_kind = config::AgentKind::Opencode;
  SessionStatus status = SessionStatus::Idle;
  std::optional<std::string> title;
  std::optional<std::string> updated_at;
  std::optional<std::uint64_t> prompt_seq;  // while a prompt runs
  std::uint64_t pending_permissions = 0;    // how many, not which
  bool operator==(const RunningAgent&) const = default;
};

// The short view of a full view.
RunningAgent summary_of(const SessionRead& read);

// A session's view with its numbering and its event log: where every event of
// the session is recorded, and what reads copy from.
class SessionState {
 public:
  explicit SessionState(std::size_t log_max_bytes = kEventLogMaxBytes) : log_(log_max_bytes) {}

  // Gives `event` the session's next number (the first is 1), folds it into the
  // view and enters it in the log, stamped `at`. Returns the stamped envelope,
  // which is what a listener is sent (a merged chunk is still its own envelope).
  AgentControlEnvelope record(AgentControlEvent event, util::UtcTime at);

  // The number the next event will receive.
  std::uint64_t next_seq() const { return next_seq_; }
  const SessionView& view() const { return view_; }
  const EventLog& log() const { return log_; }

  // The full view with a copy of the whole log.
  SessionRead read(std::string session_id, SessionCwd cwd, config::AgentKind agent_kind) const;
  // The short view; copies no list.
  RunningAgent summary(std::string session_id, SessionCwd cwd, config::AgentKind agent_kind) const;

 private:
  SessionView view_;
  EventLog log_;
  std::uint64_t next_seq_ = 1;
};

// ---- JSON forms (written compactly, members in declaration order) -------------------------

void write_json(json::Writer& w, SessionStatus status);
void write_json(json::Writer& w, const SessionCwd& cwd);
void write_json(json::Writer& w, const PromptView& prompt);
void write_json(json::Writer& w, const UsageView& usage);
void write_json(json::Writer& w, const SessionRead& read);
void write_json(json::Writer& w, const RunningAgent& agent);

}  // namespace relay::plugins::opencode_acp::acp

namespace relay::json {
// {"mount","path"} in any order, both strings, no other member; or [mount, path].
template <>
struct Binding<plugins::opencode_acp::acp::SessionCwd> {
  using T = plugins::opencode_acp::acp::SessionCwd;
  static constexpr std::string_view name = "SessionCwd";
  static constexpr auto members = std::tuple{json::required("mount", &T::mount), json::required("path", &T::path)};
  static constexpr bool deny_unknown = true;
};
}  // namespace relay::json
