#include "plugins/opencode_acp/registry.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace relay::plugins::opencode_acp {

namespace asio = boost::asio;

namespace {

// `path` made again from its parts: "." parts and repeated separators vanish.
std::filesystem::path rebuilt(const std::filesystem::path& path) {
  std::filesystem::path out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

AcpApiError already_running(std::string_view session_id) {
  return AcpApiError::make(AcpErrorCode::SessionRunning,
                           fmt::format("session '{}' is already running on this relay", session_id));
}

}  // namespace

SessionRegistry::SessionRegistry(std::uint64_t max_sessions, std::vector<filesystem::FilesystemMount> mounts,
                   std::unique_ptr<acp::AcpClientFactory> factory, events::RelayEventBus events,
                   acp::LiveSessions live)
    : max_sessions_(max_sessions),
      mounts_(std::move(mounts)),
      factory_(std::move(factory)),
      events_(std::move(events)),
      live_(std::move(live)),
      turn_(Permits::create(1)),
      listings_(Permits::create(static_cast<std::size_t>(std::max<std::uint64_t>(max_sessions, 1)))) {}

ApiResult<filesystem::ResolvedMountPath> SessionRegistry::resolve_dir(std::string_view mount, std::string_view path) const {
  auto found = std::find_if(mounts_.begin(), mounts_.end(), [&](const auto& m) { return m.name == mount; });
  if (found == mounts_.end())
    return std::unexpected(
        AcpApiError::make(AcpErrorCode::MountNotFound, fmt::format("no filesystem mount is named '{}'", mount)));
  auto resolved = filesystem::resolve_existing(*found, path, true);
  if (!resolved) {
    auto code = resolved.error().status == 404 ? AcpErrorCode::PathNotFound : AcpErrorCode::InvalidPath;
    return std::unexpected(AcpApiError::make(code, std::move(resolved.error().message)));
  }
  auto target = filesystem::mount_target(*resolved);
  if (!target || !target->is_directory_following()) {
    return std::unexpected(AcpApiError::make(
        AcpErrorCode::NotADirectory, fmt::format("'{}' in mount '{}' is not a directory", path, found->name)));
  }
  resolved->absolute = rebuilt(resolved->absolute);
  return std::move(*resolved);
}

ApiResult<filesystem::ResolvedMountPath> SessionRegistry::session_dir(const acp::SessionCwd& cwd) const {
  auto dir = resolve_dir(cwd.mount, cwd.path);
  if (!dir) return dir;
  // The relay cannot keep an agent from writing where it runs.
  if (dir->read_only)
    return std::unexpected(
        AcpApiError::make(AcpErrorCode::InvalidPath, fmt::format("mount '{}' is read-only", dir->mount)));
  return dir;
}

SessionRegistry::Running SessionRegistry::running() {
  std::unique_lock lock(mutex_);
  std::erase_if(sessions_, [](const auto& entry) { return !entry.second.handle.is_running(); });
  return Running{std::move(lock), sessions_};
}

void SessionRegistry::remember(const acp::AcpAdapter& handle, acp::RunningAgent summary, bool first) {
  auto map = running();
  auto found = map.sessions.find(summary.session_id);
  // The id may name another session by now (closed and reopened meanwhile).
  if (found == map.sessions.end() || !(found->second.handle == handle)) return;
  if (first && found->second.last_known) return;
  found->second.last_known = std::move(summary);
}

ApiResult<acp::AcpAdapter> SessionRegistry::adapter(std::string_view session_id) {
  auto map = running();
  auto found = map.sessions.find(std::string(session_id));
  if (found == map.sessions.end()) return std::unexpected(AcpApiError::not_running(session_id));
  return found->second.handle;
}

asio::awaitable<std::vector<acp::RunningAgent>> SessionRegistry::agents() {
  std::vector<Entry> entries;
  {
    auto map = running();
    entries.reserve(map.sessions.size());
    for (const auto& [id, entry] : map.sessions) entries.push_back(entry);
  }
  std::vector<acp::RunningAgent> out;
  if (!entries.empty()) {
    // Every session is asked at once; none is waited on past the deadline.
    const auto deadline = std::chrono::steady_clock::now() + kSummaryWait;
    auto executor = co_await asio::this_coro::executor;
    using Ask = decltype(asio::co_spawn(executor, entries.front().handle.summary_until(deadline), asio::deferred));
    std::vector<Ask> asks;
    asks.reserve(entries.size());
    for (const auto& entry : entries)
      asks.push_back(asio::co_spawn(executor, entry.handle.summary_until(deadline), asio::deferred));
    auto [order, thrown, answers] = co_await asio::experimental::make_parallel_group(std::move(asks))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    out.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (thrown[i]) std::rethrow_exception(thrown[i]);
      auto& answer = answers[i];
      if (!answer) {
        if (entries[i].last_known) out.push_back(std::move(*entries[i].last_known));
      } else if (*answer) {
        remember(entries[i].handle, **answer);
        out.push_back(std::move(**answer));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
  co_return out;
}

asio::awaitable<ApiResult<wire::StoredSessionPage>> SessionRegistry::list(std::string mount, std::string path,
                                                                   std::optional<std::string> cursor) {
  auto dir = resolve_dir(mount, path);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  const std::filesystem::path root = dir->root;
  // Each listing runs an agent process of its own: no more of them at once than sessions may run.
  auto permit = co_await listings_->acquire();
  auto answer = co_await factory_->list(std::move(*dir), std::move(cursor));
  permit.release();
  if (!answer) co_return std::unexpected(AcpApiError::agent(AgentOperation::Start, std::move(answer.error())));

  wire::StoredSessionPage page;
  page.next_cursor = std::move(answer->next_cursor);
  page.sessions.reserve(answer->sessions.size());
  const auto kind = factory_->kind();
  auto map = running();
  for (auto& info : answer->sessions) {
    wire::StoredSession session;
    session.running = map.sessions.contains(info.session_id);
    session.cwd = acp::AgentPath::from_host(info.cwd, root);
    session.session_id = std::move(info.session_id);
    session.agent_kind = kind;
    session.title = std::move(info.title);
    session.updated_at = std::move(info.updated_at);
    page.sessions.push_back(std::move(session));
  }
  co_return page;
}

asio::awaitable<Permits::Permit> SessionRegistry::turn() { co_return co_await turn_->acquire(); }

asio::awaitable<ApiResult<acp::SessionRead>> SessionRegistry::start(acp::SessionCwd cwd) {
  auto dir = session_dir(cwd);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto permit = co_await turn();
  co_return co_await run(std::move(*dir), std::nullopt);
}

asio::awaitable<ApiResult<acp::SessionRead>> SessionRegistry::open(std::string session_id, acp::SessionCwd cwd) {
  auto dir = session_dir(cwd);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto permit = co_await turn();
  if (running().sessions.contains(session_id)) co_return std::unexpected(already_running(session_id));
  co_return co_await run(std::move(*dir), std::move(session_id));
}

asio::awaitable<ApiResult<acp::SessionRead>> SessionRegistry::run(filesystem::ResolvedMountPath dir,
                                                           std::optional<std::string> reopen) {
  if (running().sessions.size() >= max_sessions_) {
    co_return std::unexpected(AcpApiError::make(
        AcpErrorCode::CapacityReached, fmt::format("{} {} agents are already running; close one first",
                                                   max_sessions_, config::display_name(factory_->kind()))));
  }
  // Until the handle is registered, the start owns the agent: a start cut
  // short stops it (dropping the client or the last handle ends the process).
  auto client = factory_->client(std::move(dir));
  acp::AcpSessionSink sink(events_, live_);
  // Checked once the agent has named the session; with the turn held, nothing
  // can register that id between the check and the registration below.
  auto taken = std::make_shared<std::optional<std::string>>();
  acp::SessionClaim claim = [this, taken](const std::string& session_id) {
    if (!running().sessions.contains(session_id)) return true;
    *taken = session_id;
    return false;
  };
  auto started =
      co_await acp::AcpAdapter::start(std::move(client), std::move(reopen), std::move(sink), std::move(claim));
  if (!started && *taken) co_return std::unexpected(already_running(**taken));
  if (!started) co_return std::unexpected(AcpApiError::agent(AgentOperation::Start, std::move(started.error())));
  acp::AcpAdapter handle = started->adapter;
  if (!running().sessions.try_emplace(started->session_id, Entry{started->adapter, std::nullopt}).second) {
    // Not reached while starts hold the turn; dropping the last handle closes the session.
    co_return std::unexpected(already_running(started->session_id));
  }

  auto read = co_await handle.read();
  if (!read) co_return std::unexpected(AcpApiError::agent(AgentOperation::Session, std::move(read.error())));
  remember(handle, acp::summary_of(*read), true);
  co_return std::move(*read);
}

asio::awaitable<ApiResult<void>> SessionRegistry::close(std::string_view session_id) {
  std::optional<acp::AcpAdapter> handle;
  {
    auto map = running();
    auto found = map.sessions.find(std::string(session_id));
    if (found == map.sessions.end()) co_return std::unexpected(AcpApiError::not_running(session_id));
    handle = std::move(found->second.handle);
    map.sessions.erase(found);
  }
  auto closed = co_await handle->close();
  if (!closed && !closed.error().is<acp::AcpError::AgentExited>())
    co_return std::unexpected(AcpApiError::agent(AgentOperation::Session, std::move(closed.error())));
  co_return ApiResult<void>{};
}

}  // namespace relay::plugins::opencode_acp
