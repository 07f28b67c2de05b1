#pragma once
// The coding-agent plugin's registry of running sessions: it resolves a
// request's mount and path into a session directory, keeps each running
// session's handle under its id within the configured limit, starts and
// reopens sessions, and lists the agent's stored sessions.
//
// Every request may call it at once. The map's lock is a plain mutex held only
// for short map work (each access first drops the sessions whose actors have
// ended), never across a wait. Starts and reopens run side by side: each takes
// a place within `max_sessions` before its agent starts (running sessions and
// starts under way count, closing ones do not), so a start whose agent hangs
// holds only its own place. At most `max_sessions` listings run their agent at
// once; more wait in order.
//
// One agent per id at any time. An id is taken from the moment a start's agent
// names it (or a reopen asks for it) until that session's actor has ended: a
// reopen of a running or opening id is refused at once; a reopen, or a start
// whose agent names the id, while that id's close runs waits for the close to
// end (at most `kCloseEndLimit`, then it is refused), so none of the old
// session's events follows the new session's first. A refused start stops its
// agent before the new session emits anything.
//
// The list of running agents asks every session at once and waits at most
// `kSummaryWait`; a session that has not answered by then is listed as it last
// answered (its last known summary), so no caller waits on a busy session.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "events/bus.hpp"
#include "plugins/filesystem/path_guard.hpp"
#include "plugins/opencode_acp/acp/adapter.hpp"
#include "plugins/opencode_acp/acp/client.hpp"
#include "plugins/opencode_acp/acp/session.hpp"
#include "plugins/opencode_acp/acp/session_sink.hpp"
#include "plugins/opencode_acp/api_error.hpp"
#include "plugins/opencode_acp/permits.hpp"
#include "plugins/opencode_acp/wire.hpp"

namespace relay::plugins::opencode_acp {

template <class T>
using ApiResult = std::expected<T, AcpApiError>;

// How long the list of running agents waits for the sessions' summaries.
inline constexpr std::chrono::seconds kSummaryWait{1};

class SessionRegistry {
 public:
  SessionRegistry(std::uint64_t max_sessions, std::vector<filesystem::FilesystemMount> mounts,
           std::unique_ptr<acp::AcpClientFactory> factory, events::RelayEventBus events, acp::LiveSessions live);

  // The existing directory `path` names inside the mount named exactly `mount`
  // (the empty path is its root): mount_not_found, path_not_found or
  // invalid_path (the path guard's message), not_a_directory.
  ApiResult<filesystem::ResolvedMountPath> resolve_dir(std::string_view mount, std::string_view path) const;

  // The handle of a running session: session_not_running when there is none.
  ApiResult<acp::AcpAdapter> adapter(std::string_view session_id);

  // The short views of the running sessions, sorted by id bytes: each as it
  // answers within `kSummaryWait`, else as it last answered (left out when it
  // never did); a session whose summary fails meanwhile is left out.
  boost::asio::awaitable<std::vector<acp::RunningAgent>> agents();

  // The agent's stored sessions of a directory, one page from `cursor`, each
  // marked whether it runs here now.
  boost::asio::awaitable<ApiResult<wire::StoredSessionPage>> list(std::string mount, std::string path,
                                                                  std::optional<std::string> cursor);

  // Starts a new session in the request's directory: its full view.
  boost::asio::awaitable<ApiResult<acp::SessionRead>> start(acp::SessionCwd cwd);
  // Reopens a stored session in the request's directory: its full view.
  boost::asio::awaitable<ApiResult<acp::SessionRead>> open(std::string session_id, acp::SessionCwd cwd);

  // Takes the session out of the listings and closes it; its id stays taken
  // until its actor has ended. An actor that had already ended counts as closed.
  boost::asio::awaitable<ApiResult<void>> close(std::string_view session_id);

  std::uint64_t max_sessions() const { return max_sessions_; }
  config::AgentKind kind() const { return factory_->kind(); }

 private:
  struct Entry {
    acp::AcpAdapter handle;
    std::optional<acp::RunningAgent> last_known;  // the session's last summary (or its first view's)
    bool closing = false;  // its close runs: neither listed nor found, but its id stays taken
  };
  using Sessions = std::unordered_map<std::string, Entry>;
  class Claim;

  // The lock, with the ended sessions already dropped.
  std::unique_lock<std::mutex> locked();
  // Keeps `summary` as the last known one of the session `handle` reaches, if
  // it is still registered (with `first`, only when none is known yet).
  void remember(const acp::AcpAdapter& handle, acp::RunningAgent summary, bool first = false);

  // A directory for a session: `resolve_dir`, then a read-only mount refused.
  ApiResult<filesystem::ResolvedMountPath> session_dir(const acp::SessionCwd& cwd) const;
  // A place within max_sessions for `claim`: capacity_reached when none is free.
  ApiResult<void> take_place(Claim& claim);
  // The id for `claim`, once no other session holds it (waiting for a close
  // under way to end): false when another holds it still.
  boost::asio::awaitable<bool> take_id(Claim& claim, std::string session_id);
  // The body of start and reopen, with a place taken (and, for a reopen, the id).
  boost::asio::awaitable<ApiResult<acp::SessionRead>> run(filesystem::ResolvedMountPath dir,
                                                          std::shared_ptr<Claim> claim);

  const std::uint64_t max_sessions_;
  const std::vector<filesystem::FilesystemMount> mounts_;
  const std::unique_ptr<acp::AcpClientFactory> factory_;
  const events::RelayEventBus events_;
  const acp::LiveSessions live_;

  std::mutex mutex_;
  Sessions sessions_;                         // registered: running or closing
  std::unordered_set<std::string> opening_;   // ids taken by starts and reopens not registered yet
  std::size_t starting_ = 0;                  // starts and reopens under way, each holding a place
  const std::shared_ptr<Permits> listings_;
};

}  // namespace relay::plugins::opencode_acp
