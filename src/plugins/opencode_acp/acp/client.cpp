#include "plugins/opencode_acp/acp/client.hpp"

namespace relay::plugins::opencode_acp::acp {

boost::asio::awaitable<ClientEvent> AcpClient::recv() {
  for (;;)
    if (auto event = co_await recv_until(std::chrono::steady_clock::time_point::max())) co_return std::move(*event);
}

}  // namespace relay::plugins::opencode_acp::acp
