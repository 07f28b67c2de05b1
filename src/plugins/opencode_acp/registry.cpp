#include "plugins/opencode_acp/registry.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "plugins/opencode_acp/acp/limits.hpp"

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
      listings_(Permits::create(static_cast<std::size_t>(std::max<std::uint64_t>(max_sessions, 1)))) {}

ApiResult<filesystem::ResolvedMountPath> SessionRegistry::resolve_dir(std::string_view mount, std::string_view path) const {
  auto found = std::find_if(mounts_.begin(), mounts_.end(), [&](const auto& m) { return m.name == mount; });
  if (found == mounts_.end())
    return std::unexpected(
        AcpApiError::make(AcpErrorCode::MountNotFound, fmt::format("no filesystem mount is named '{}'", mount)));
  auto resolved = filesystem::resolve_existing(*found, path, true);
  if (!resolved) {
    const auto status = resolved.error().status;
    auto code = status == 404   ? AcpErrorCode::PathNotFound
                : status == 503 ? AcpErrorCode::Unavailable
                                : AcpErrorCode::InvalidPath;
    return std::unexpected(AcpApiError::make(code, std::move(resolved.error().message)));
  }
  auto target = filesystem::mount_target(*resolved);
  auto st = target ? target->stat_following() : Result<struct stat>(fail(std::move(target.error())));
  if (!st && shortage_of(st.error())) {
    auto unavailable = filesystem::shortage_or(found->name, st.error(), {});
    return std::unexpected(AcpApiError::make(AcpErrorCode::Unavailable, std::move(unavailable.message)));
  }
  if (!st || !S_ISDIR(st->st_mode)) {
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

// What one start or reopen holds until its session is registered or it
// fails: a place within max_sessions and, once known, its session id. Given
// back when it goes, however the start ends.
class SessionRegistry::Claim {
 public:
  explicit Claim(SessionRegistry& registry) : registry_(registry) {}
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() {
    std::lock_guard lock(registry_.mutex_);
    give_back();
  }

  // These three with the registry's lock held.
  void placed() { placed_ = true; }
  void named(std::string session_id) { id_ = std::move(session_id); }
  // Lets go of the place and the id (a registered session's entry holds them from then on).
  void give_back() {
    if (std::exchange(placed_, false)) --registry_.starting_;
    if (id_) registry_.opening_.erase(*std::exchange(id_, std::nullopt));
  }

  // The id taken: read by the task that took it.
  const std::optional<std::string>& id() const { return id_; }

 private:
  SessionRegistry& registry_;
  bool placed_ = false;
  std::optional<std::string> id_;
};

std::unique_lock<std::mutex> SessionRegistry::locked() {
  std::unique_lock lock(mutex_);
  std::erase_if(sessions_, [](const auto& entry) { return !entry.second.handle.is_running(); });
  return lock;
}

void SessionRegistry::remember(const acp::AcpAdapter& handle, acp::RunningAgent summary, bool first) {
  auto lock = locked();
  auto found = sessions_.find(summary.session_id);
  // The id may name another session by now (closed and reopened meanwhile).
  if (found == sessions_.end() || !(found->second.handle == handle)) return;
  if (first && found->second.last_known) return;
  found->second.last_known = std::move(summary);
}

ApiResult<acp::AcpAdapter> SessionRegistry::adapter(std::string_view session_id) {
  auto lock = locked();
  auto found = sessions_.find(std::string(session_id));
  if (found == sessions_.end() || found->second.closing)
    return std::unexpected(AcpApiError::not_running(session_id));
  return found->second.handle;
}

asio::awaitable<std::vector<acp::RunningAgent>> SessionRegistry::agents() {
  std::vector<Entry> entries;
  {
    auto lock = locked();
    entries.reserve(sessions_.size());
    for (const auto& [id, entry] : sessions_)
      if (!entry.closing) entries.push_back(entry);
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
  auto lock = locked();
  for (auto& info : answer->sessions) {
    wire::StoredSession session;
    auto found = sessions_.find(info.session_id);
    session.running = found != sessions_.end() && !found->second.closing;
    session.cwd = acp::AgentPath::from_host(info.cwd, root);
    session.session_id = std::move(info.session_id);
    session.agent_kind = kind;
    session.title = std::move(info.title);
    session.updated_at = std::move(info.updated_at);
    page.sessions.push_back(std::move(session));
  }
  co_return page;
}

asio::awaitable<ApiResult<acp::SessionRead>> SessionRegistry::start(acp::SessionCwd cwd) {
  auto dir = session_dir(cwd);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto claim = std::make_shared<Claim>(*this);
  if (auto placed = take_place(*claim); !placed) co_return std::unexpected(std::move(placed.error()));
  co_return co_await run(std::move(*dir), std::move(claim));
}

asio::awaitable<ApiResult<acp::SessionRead>> SessionRegistry::open(std::string session_id, acp::SessionCwd cwd) {
  auto dir = session_dir(cwd);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto claim = std::make_shared<Claim>(*this);
  // The id first: a reopen of a running session is refused before anything else.
  if (!co_await take_id(*claim, session_id)) co_return std::unexpected(already_running(session_id));
  if (auto placed = take_place(*claim); !placed) co_return std::unexpected(std::move(placed.error()));
  co_return co_await run(std::move(*dir), std::move(claim));
}

ApiResult<void> SessionRegistry::take_place(Claim& claim) {
  auto lock = locked();
  const auto running = static_cast<std::size_t>(
      std::count_if(sessions_.begin(), sessions_.end(), [](const auto& entry) { return !entry.second.closing; }));
  if (running + starting_ >= max_sessions_) {
    return std::unexpected(AcpApiError::make(
        AcpErrorCode::CapacityReached, fmt::format("{} {} agents are already running; close one first",
                                                   max_sessions_, config::display_name(factory_->kind()))));
  }
  ++starting_;
  claim.placed();
  return {};
}

asio::awaitable<bool> SessionRegistry::take_id(Claim& claim, std::string session_id) {
  const auto until = std::chrono::steady_clock::now() + acp::kCloseEndLimit.duration();
  for (;;) {
    std::optional<acp::AcpAdapter> closing;
    {
      auto lock = locked();
      auto found = sessions_.find(session_id);
      if (opening_.contains(session_id) || (found != sessions_.end() && !found->second.closing)) co_return false;
      if (found == sessions_.end()) {
        opening_.insert(session_id);
        claim.named(std::move(session_id));
        co_return true;
      }
      closing = found->second.handle;
    }
    // Its events are all out once its actor has ended; the purge then drops it.
    if (!co_await closing->ended_by(until)) co_return false;
  }
}

asio::awaitable<ApiResult<acp::SessionRead>> SessionRegistry::run(filesystem::ResolvedMountPath dir,
                                                                  std::shared_ptr<Claim> claim) {
  // Until the handle is registered, the start owns the agent: a start cut
  // short stops it (dropping the client or the last handle ends the process).
  auto client = factory_->client(std::move(dir));
  acp::AcpSessionSink sink(events_, live_);
  const std::optional<std::string> reopen = claim->id();
  // A new session's id is known once its agent has named it; an id another
  // session holds is refused, and the start then answers so.
  auto refused = std::make_shared<std::optional<std::string>>();
  acp::SessionClaim name_it;
  if (!reopen) {
    name_it = [this, claim, refused](std::string session_id) -> asio::awaitable<bool> {
      if (co_await take_id(*claim, session_id)) co_return true;
      *refused = std::move(session_id);
      co_return false;
    };
  }
  auto started = co_await acp::AcpAdapter::start(std::move(client), reopen, std::move(sink), std::move(name_it));
  if (!started && *refused) co_return std::unexpected(already_running(**refused));
  if (!started) co_return std::unexpected(AcpApiError::agent(AgentOperation::Start, std::move(started.error())));
  acp::AcpAdapter handle = started->adapter;
  {
    auto lock = locked();
    // The id is this claim's alone (taken above), so nothing holds it in the map.
    sessions_.try_emplace(started->session_id, Entry{started->adapter, std::nullopt});
    claim->give_back();
  }

  auto read = co_await handle.read();
  if (!read) co_return std::unexpected(AcpApiError::agent(AgentOperation::Session, std::move(read.error())));
  remember(handle, acp::summary_of(*read), true);
  co_return std::move(*read);
}

asio::awaitable<ApiResult<void>> SessionRegistry::close(std::string_view session_id) {
  std::optional<acp::AcpAdapter> handle;
  {
    auto lock = locked();
    auto found = sessions_.find(std::string(session_id));
    if (found == sessions_.end() || found->second.closing)
      co_return std::unexpected(AcpApiError::not_running(session_id));
    found->second.closing = true;
    handle = found->second.handle;
  }
  auto closed = co_await handle->close();
  {
    // The close has finished: the agent has ended and the session's last events are out.
    auto lock = locked();
    auto found = sessions_.find(std::string(session_id));
    if (found != sessions_.end() && found->second.handle == *handle) sessions_.erase(found);
  }
  if (!closed && !closed.error().is<acp::AcpError::AgentExited>())
    co_return std::unexpected(AcpApiError::agent(AgentOperation::Session, std::move(closed.error())));
  co_return ApiResult<void>{};
}

}  // namespace relay::plugins::opencode_acp
