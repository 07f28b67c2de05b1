// Opening a session before its actor runs: the initialize handshake,
// session/new or the reopening through session/load, and the first events.
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging.hpp"
#include "plugins/opencode_acp/acp/adapter.hpp"
#include "plugins/opencode_acp/acp/adapter_actor.hpp"
#include "plugins/opencode_acp/acp/adapter_senders.hpp"
#include "plugins/opencode_acp/acp/limits.hpp"
#include "task_log.hpp"
#include "util/await_on.hpp"
#include "util/strand.hpp"
#include "util/task.hpp"

namespace relay::plugins::opencode_acp::acp {

namespace asio = boost::asio;
using E = AgentControlEvent;

namespace {

constexpr std::uint16_t kProtocolVersion = 1;

AcpError timeout(std::string_view method, const TimeLimit& limit) {
  return AcpError(AcpError::Timeout{std::string(method), limit.secs});
}

std::optional<ModeState> modes_of(std::optional<protocol::SessionModeState> modes) {
  if (!modes) return std::nullopt;
  return ModeState::from(std::move(*modes));
}

}  // namespace

template <class Request>
asio::awaitable<AcpResult<typename AcpCall<Request>::Response>> AdapterActor::call_unsessioned(AcpClient& client,
                                                                                             std::int64_t id) {
  constexpr std::string_view method = AcpCall<Request>::method;
  const TimeLimit& limit = std::is_same_v<Request, protocol::ListSessionsRequest> ? kListAnswerLimit : kStartAnswerLimit;
  const auto deadline = Clock::now() + limit.duration();
  for (;;) {
    auto event = co_await client.recv_until(deadline);
    if (!event) co_return std::unexpected(timeout(method, limit));
    const std::string* line = event->line_text();
    if (!line) co_return std::unexpected(AcpError(AcpError::AgentExited{}));
    auto inbound = Inbound::parse(*line);
    if (!inbound) {
      RELAY_DEBUG(kAdapterTarget, "dropping an unreadable line outside any session",
                  log::field("error", inbound.error().debug()));
      continue;
    }
    if (auto* response = std::get_if<Inbound::Response>(&inbound->kind)) {
      if (const std::int64_t* n = response->id.as_number(); n && *n == id) co_return decode<Request>(response->outcome);
    }
    RELAY_DEBUG(kAdapterTarget, "dropping a frame outside any session", log::field("method", method));
  }
}

template <class Request>
asio::awaitable<AcpResult<typename AcpCall<Request>::Response>> AdapterActor::call(std::int64_t id) {
  constexpr std::string_view method = AcpCall<Request>::method;
  const auto deadline = Clock::now() + kStartAnswerLimit.duration();
  for (;;) {
    auto event = co_await client_->recv_until(deadline);
    if (!event) co_return std::unexpected(timeout(method, kStartAnswerLimit));
    const std::string* line = event->line_text();
    if (!line) co_return std::unexpected(AcpError(AcpError::AgentExited{}));
    if (auto outcome = co_await dispatch(*line, id)) co_return decode<Request>(*outcome);
  }
}

template asio::awaitable<AcpResult<protocol::ListSessionsResponse>>
AdapterActor::call_unsessioned<protocol::ListSessionsRequest>(AcpClient&, std::int64_t);

asio::awaitable<AcpResult<protocol::InitializeResponse>> AdapterActor::initialize(AcpClient& client,
                                                                                  std::int64_t& counter) {
  auto started = co_await client.start();
  if (!started) co_return std::unexpected(std::move(started.error()));
  protocol::InitializeRequest request;
  request.protocol_version = kProtocolVersion;
  request.client_info = protocol::Implementation{"quorvane-relay", std::nullopt, RELAY_VERSION};
  auto id = co_await write_unsessioned(client, counter, request);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto answer = co_await call_unsessioned<protocol::InitializeRequest>(client, *id);
  if (!answer) co_return answer;
  if (answer->protocol_version != kProtocolVersion)
    co_return std::unexpected(AcpError(AcpError::ProtocolVersion{answer->protocol_version}));
  co_return answer;
}

asio::awaitable<AcpResult<Handshake>> AdapterActor::handshake(AcpClient& client, std::int64_t& counter,
                                                              const std::optional<std::string>& reopen) {
  auto init = co_await initialize(client, counter);
  if (!init) co_return std::unexpected(std::move(init.error()));
  if (reopen) {
    if (!init->agent_capabilities.load_session)
      co_return std::unexpected(AcpError(AcpError::Unsupported{AgentCapability::LoadSession}));
    co_return Handshake{*reopen, std::move(*init), std::nullopt};
  }
  const protocol::NewSessionRequest request{client.dir().absolute};
  auto id = co_await write_unsessioned(client, counter, request);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto created = co_await call_unsessioned<protocol::NewSessionRequest>(client, *id);
  if (!created) co_return std::unexpected(std::move(created.error()));
  std::string session_id = created->session_id;
  co_return Handshake{std::move(session_id), std::move(*init), std::move(*created)};
}

asio::awaitable<AcpStatus> AdapterActor::open(std::optional<protocol::NewSessionResponse> created) {
  if (created) {
    emit({E::SessionOpened{session_id_, OpenMode::New, agent_, features_,
                           ConfigOption::from_acp_list(created->config_options.value_or(
                               std::vector<protocol::SessionConfigOption>{})),
                           modes_of(std::move(created->modes))}});
    co_return AcpStatus{};
  }
  emit({E::HistoryReplayStarted{}});
  const protocol::LoadSessionRequest request{client_->dir().absolute, session_id_};
  auto id = co_await write_request(request);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto loaded = co_await call<protocol::LoadSessionRequest>(*id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  emit({E::HistoryReplayFinished{}});
  emit({E::SessionOpened{session_id_, OpenMode::Load, agent_, features_,
                         ConfigOption::from_acp_list(
                             loaded->config_options.value_or(std::vector<protocol::SessionConfigOption>{})),
                         modes_of(std::move(loaded->modes))}});
  co_return AcpStatus{};
}

namespace {

// The start itself, on the session's strand: the agent's input and every
// later write to it belong to that strand, whatever the caller runs on.
asio::awaitable<AcpResult<StartedSession>> start_on(asio::strand<asio::any_io_executor> strand,
                                                    std::unique_ptr<AcpClient> client,
                                                    std::optional<std::string> reopen, AcpSessionSink sink,
                                                    SessionClaim claim) {
  std::int64_t counter = 0;
  auto handshake = co_await AdapterActor::handshake(*client, counter, reopen);
  if (!handshake) {
    co_await client->stop();
    co_return std::unexpected(std::move(handshake.error()));
  }
  // Before the sink is named: a refused id never publishes an event under another session's name.
  if (claim && !co_await claim(handshake->session_id)) {
    co_await client->stop();
    co_return std::unexpected(AcpError(AcpError::AgentExited{}));
  }
  auto actor = std::make_unique<AdapterActor>(std::move(client), handshake->session_id, handshake->init, counter,
                                              std::move(sink));
  auto opened = co_await actor->open(std::move(handshake->created));
  if (!opened) {
    co_await actor->client().stop();
    co_return std::unexpected(std::move(opened.error()));
  }
  auto wake = std::make_shared<events::WakeSignal>();
  auto queue = std::make_shared<CommandQueue>(wake);
  // The task's failure is the session's own: the loop has ended it (see AdapterActor::run).
  util::spawn_task(strand, {.name = "acp.session", .report = log::task_failed},
                   AdapterActor::run(std::move(actor), queue, wake));
  co_return StartedSession{handshake->session_id, AcpAdapter(std::make_shared<detail::CommandSenders>(queue))};
}

}  // namespace

asio::awaitable<AcpResult<StartedSession>> AcpAdapter::start(std::unique_ptr<AcpClient> client,
                                                             std::optional<std::string> reopen, AcpSessionSink sink,
                                                             SessionClaim claim) {
  auto strand = util::own_strand(co_await asio::this_coro::executor);
  // Boxed: what a spawned task hands back must be default-constructible.
  auto boxed = [](auto strand, auto client, auto reopen, AcpSessionSink sink,
                  SessionClaim claim) -> asio::awaitable<std::optional<AcpResult<StartedSession>>> {
    co_return co_await start_on(strand, std::move(client), std::move(reopen), std::move(sink), std::move(claim));
  };
  auto started = co_await util::await_on(
      strand, boxed(strand, std::move(client), std::move(reopen), std::move(sink), std::move(claim)));
  co_return std::move(*started);
}

}  // namespace relay::plugins::opencode_acp::acp
