#include "plugins/opencode_acp/acp/adapter.hpp"

namespace relay::plugins::opencode_acp::acp {

namespace {
template <class T>
boost::asio::awaitable<AcpResult<T>> not_yet() {
  co_return std::unexpected(AcpError(AcpError::AgentExited{}));
}
}  // namespace

namespace detail {
struct CommandSenders {};
}  // namespace detail

boost::asio::awaitable<AcpResult<StartedSession>> AcpAdapter::start(std::unique_ptr<AcpClient>,
                                                                    std::optional<std::string>, AcpSessionSink) {
  return not_yet<StartedSession>();
}
boost::asio::awaitable<AcpResult<protocol::ListSessionsResponse>> AcpAdapter::list(std::unique_ptr<AcpClient>,
                                                                                   std::optional<std::string>) {
  return not_yet<protocol::ListSessionsResponse>();
}
boost::asio::awaitable<AcpResult<SessionRead>> AcpAdapter::read() const { return not_yet<SessionRead>(); }
boost::asio::awaitable<AcpResult<RunningAgent>> AcpAdapter::summary() const { return not_yet<RunningAgent>(); }
boost::asio::awaitable<AcpResult<std::uint64_t>> AcpAdapter::prompt(std::string) const {
  return not_yet<std::uint64_t>();
}
boost::asio::awaitable<AcpResult<std::optional<std::uint64_t>>> AcpAdapter::cancel() const {
  return not_yet<std::optional<std::uint64_t>>();
}
boost::asio::awaitable<AcpResult<void>> AcpAdapter::respond_permission(RequestId, std::string) const {
  return not_yet<void>();
}
boost::asio::awaitable<AcpResult<std::vector<ConfigOption>>> AcpAdapter::set_config_option(
    std::string, protocol::SessionConfigValue) const {
  return not_yet<std::vector<ConfigOption>>();
}
boost::asio::awaitable<AcpResult<void>> AcpAdapter::close() const { return not_yet<void>(); }
bool AcpAdapter::is_running() const { return false; }

boost::asio::awaitable<std::expected<protocol::ListSessionsResponse, AcpError>> AcpClientFactory::list(
    filesystem::ResolvedMountPath dir, std::optional<std::string> cursor) const {
  return AcpAdapter::list(client(std::move(dir)), std::move(cursor));
}

}  // namespace relay::plugins::opencode_acp::acp
