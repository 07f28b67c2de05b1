// The actor's state, its writes to the agent and its two views.
#include "plugins/opencode_acp/acp/adapter_actor.hpp"

#include "logging.hpp"

namespace relay::plugins::opencode_acp::acp {

namespace asio = boost::asio;

AdapterActor::AdapterActor(std::unique_ptr<AcpClient> client, std::string session_id,
                           const protocol::InitializeResponse& init, std::int64_t next_id, AcpSessionSink sink)
    : client_(std::move(client)),
      session_id_(std::move(session_id)),
      sink_(std::move(sink)),
      features_(AgentFeatures::from(init.agent_capabilities)),
      next_id_(next_id) {
  sink_.name(session_id_);
  if (init.agent_info) agent_ = AgentInfo::from(*init.agent_info);
}

asio::awaitable<AcpStatus> AdapterActor::write(Result<std::string> frame) {
  if (!frame) co_return std::unexpected(encode_error(std::move(frame.error())));
  co_return co_await client_->send(std::move(*frame));
}

namespace {
void log_unwritten(const AcpError& error) {
  RELAY_DEBUG(kAdapterTarget, "an answer to the agent could not be written", log::field("error", error.debug()));
}
}  // namespace

asio::awaitable<void> AdapterActor::reply(const RequestId& id, const protocol::RequestPermissionResponse& result) {
  auto frame = jsonrpc::response(id, result);
  auto written = co_await write(std::move(frame));
  if (!written) log_unwritten(written.error());
}

asio::awaitable<void> AdapterActor::reply(const RequestId& id, const RpcError& error) {
  auto frame = jsonrpc::response(id, error);
  auto written = co_await write(std::move(frame));
  if (!written) log_unwritten(written.error());
}

const std::filesystem::path& AdapterActor::mount_root() const { return client_->dir().root; }

SessionRead AdapterActor::read() const {
  return sink_.state().read(session_id_, SessionCwd::from(client_->dir()), client_->kind());
}

RunningAgent AdapterActor::summary() const {
  return sink_.state().summary(session_id_, SessionCwd::from(client_->dir()), client_->kind());
}

}  // namespace relay::plugins::opencode_acp::acp
