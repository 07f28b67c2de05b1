// The session handle: each operation is one command and its one reply.
#include "plugins/opencode_acp/acp/adapter.hpp"

#include "plugins/opencode_acp/acp/adapter_senders.hpp"
#include "plugins/opencode_acp/acp/jsonrpc.hpp"

namespace relay::plugins::opencode_acp::acp {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

template <class T, class Make>
asio::awaitable<std::optional<AcpResult<T>>> AcpAdapter::request_until(Make make, Clock::time_point deadline) const {
  auto [sender, receiver] = make_reply<AcpResult<T>>();
  Command command = make(std::move(sender));
  switch (co_await senders_->queue->send(std::move(command), deadline)) {
    case CommandQueue::Sent::Queued: break;
    case CommandQueue::Sent::Closed: co_return AcpResult<T>(std::unexpected(AcpError(AcpError::AgentExited{})));
    case CommandQueue::Sent::TimedOut: co_return std::nullopt;
  }
  switch (co_await receiver.wait_until(deadline)) {
    case ReplyWait::Replied: co_return receiver.take();
    case ReplyWait::Dropped: co_return AcpResult<T>(std::unexpected(AcpError(AcpError::AgentExited{})));
    case ReplyWait::TimedOut: break;
  }
  co_return std::nullopt;
}

template <class T, class Make>
asio::awaitable<AcpResult<T>> AcpAdapter::request(Make make, std::optional<TimeLimit> limit,
                                                  std::string_view method) const {
  const auto deadline = limit ? Clock::now() + limit->duration() : Clock::time_point::max();
  auto answer = co_await request_until<T>(std::move(make), deadline);
  if (answer) co_return std::move(*answer);
  co_return std::unexpected(AcpError(AcpError::Timeout{std::string(method), limit ? limit->secs : 0}));
}

asio::awaitable<AcpResult<SessionRead>> AcpAdapter::read() const {
  co_return co_await request<SessionRead>([](auto reply) { return Command{Command::Read{std::move(reply)}}; });
}

asio::awaitable<AcpResult<RunningAgent>> AcpAdapter::summary() const {
  co_return co_await request<RunningAgent>([](auto reply) { return Command{Command::Summary{std::move(reply)}}; });
}

asio::awaitable<std::optional<AcpResult<RunningAgent>>> AcpAdapter::summary_until(Clock::time_point deadline) const {
  co_return co_await request_until<RunningAgent>(
      [](auto reply) { return Command{Command::Summary{std::move(reply)}}; }, deadline);
}

asio::awaitable<AcpResult<std::uint64_t>> AcpAdapter::prompt(std::string text) const {
  co_return co_await request<std::uint64_t>(
      [&](auto reply) { return Command{Command::Prompt{std::move(text), std::move(reply)}}; });
}

asio::awaitable<AcpResult<std::optional<std::uint64_t>>> AcpAdapter::cancel() const {
  co_return co_await request<std::optional<std::uint64_t>>(
      [](auto reply) { return Command{Command::Cancel{std::move(reply)}}; });
}

asio::awaitable<AcpResult<void>> AcpAdapter::respond_permission(RequestId request_id, std::string option_id) const {
  co_return co_await request<void>([&](auto reply) {
    return Command{Command::RespondPermission{std::move(request_id), std::move(option_id), std::move(reply)}};
  });
}

asio::awaitable<AcpResult<std::vector<ConfigOption>>> AcpAdapter::set_config_option(
    std::string config_id, protocol::SessionConfigValue value) const {
  co_return co_await request<std::vector<ConfigOption>>(
      [&](auto reply) {
        return Command{Command::SetConfigOption{std::move(config_id), std::move(value), std::move(reply)}};
      },
      kConfigOptionLimit, AcpCall<protocol::SetSessionConfigOptionRequest>::method);
}

asio::awaitable<AcpResult<void>> AcpAdapter::close() const {
  co_return co_await request<void>([](auto reply) { return Command{Command::Close{std::move(reply)}}; });
}

bool AcpAdapter::is_running() const { return senders_->queue->open(); }

asio::awaitable<bool> AcpAdapter::ended_by(Clock::time_point deadline) const {
  co_return co_await senders_->queue->closed_by(deadline);
}

}  // namespace relay::plugins::opencode_acp::acp
