#pragma once
// The OpenCode agent: its client is the bare transport, and its factory makes
// clients from the configured command.

#include <memory>
#include <string>
#include <vector>

#include "plugins/opencode_acp/acp/client.hpp"
#include "plugins/opencode_acp/acp/stdio.hpp"

namespace relay::plugins::opencode_acp::acp {

// An OpenCode process: every operation is the StdioAgent's own.
class OpencodeAcpClient final : public AcpClient {
 public:
  static constexpr config::AgentKind kKind = config::AgentKind::Opencode;

  OpencodeAcpClient(std::string command, std::vector<std::string> args, filesystem::ResolvedMountPath dir)
      : agent_(kKind, std::move(command), std::move(args), std::move(dir)) {}

  config::AgentKind kind() const override { return kKind; }
  const filesystem::ResolvedMountPath& dir() const override { return agent_.dir(); }
  boost::asio::awaitable<AcpStatus> start() override { return agent_.start(); }
  boost::asio::awaitable<AcpStatus> send(std::string line) override { return agent_.send(std::move(line)); }
  std::optional<ClientEvent> try_recv() override { return agent_.try_recv(); }
  boost::asio::awaitable<std::optional<ClientEvent>> recv_until(
      std::chrono::steady_clock::time_point deadline) override {
    return agent_.recv_until(deadline);
  }
  void set_wake(std::shared_ptr<events::WakeSignal> wake) override { agent_.set_wake(std::move(wake)); }
  boost::asio::awaitable<AcpExit> stop() override { return agent_.stop(); }

 private:
  StdioAgent agent_;
};

// Makes OpenCode clients from the configured program and arguments.
using OpencodeClientFactory = CommandClientFactory<OpencodeAcpClient>;

}  // namespace relay::plugins::opencode_acp::acp
