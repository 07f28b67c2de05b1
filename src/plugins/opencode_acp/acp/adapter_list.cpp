// Listing an agent's stored sessions: a fresh process, initialize, one
// session/list, and the process stopped whatever happened.
#include "plugins/opencode_acp/acp/adapter.hpp"
#include "plugins/opencode_acp/acp/adapter_actor.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/await_on.hpp"
#include "util/strand.hpp"

namespace relay::plugins::opencode_acp::acp {

namespace asio = boost::asio;

namespace {

asio::awaitable<AcpResult<protocol::ListSessionsResponse>> ask(AcpClient& client, std::optional<std::string> cursor) {
  std::int64_t counter = 0;
  auto init = co_await AdapterActor::initialize(client, counter);
  if (!init) co_return std::unexpected(std::move(init.error()));
  if (!init->agent_capabilities.session_capabilities.list)
    co_return std::unexpected(AcpError(AcpError::Unsupported{AgentCapability::ListSessions}));
  protocol::ListSessionsRequest request{client.dir().absolute, std::move(cursor)};
  auto id = co_await AdapterActor::write_unsessioned(client, counter, request);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return co_await AdapterActor::call_unsessioned<protocol::ListSessionsRequest>(client, *id);
}

asio::awaitable<AcpResult<protocol::ListSessionsResponse>> list_on(std::unique_ptr<AcpClient> client,
                                                                   std::optional<std::string> cursor) {
  auto answer = co_await ask(*client, std::move(cursor));
  co_await client->stop();  // in every case; the exit record is not needed
  co_return answer;
}

}  // namespace

// On a strand of its own, so that the agent's input belongs to one strand whatever the caller runs on.
asio::awaitable<AcpResult<protocol::ListSessionsResponse>> AcpAdapter::list(std::unique_ptr<AcpClient> client,
                                                                            std::optional<std::string> cursor) {
  auto strand = util::own_strand(co_await asio::this_coro::executor);
  co_return co_await util::await_on(strand, list_on(std::move(client), std::move(cursor)));
}

asio::awaitable<std::expected<protocol::ListSessionsResponse, AcpError>> AcpClientFactory::list(
    filesystem::ResolvedMountPath dir, std::optional<std::string> cursor) const {
  return AcpAdapter::list(client(std::move(dir)), std::move(cursor));
}

}  // namespace relay::plugins::opencode_acp::acp
