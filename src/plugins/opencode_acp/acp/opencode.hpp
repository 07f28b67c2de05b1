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
  OpencodeAcpClient(std::string command, std::vector<std::string> args, filesystem::ResolvedMountPath dir)
      : agent_(config::AgentKind::Opencode, std::move(command), std::move(args), std::move(dir)) {}

  config::AgentKind kind() const override { return config::AgentKind::Opencode; }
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

// Makes OpenCode clients with copies of the configured program and arguments.
class OpencodeClientFactory final : public AcpClientFactory {
 public:
  OpencodeClientFactory(std::string command, std::vector<std::string> args)
      : command_(std::move(command)), args_(std::move(args)) {}

  config::AgentKind kind() const override { return config::AgentKind::Opencode; }
  std::unique_ptr<AcpClient> client(filesystem::ResolvedMountPath dir) const override {
    return std::make_unique<OpencodeAcpClient>(command_, args_, std::move(dir));
  }

  const std::string& command() const { return command_; }
  const std::vector<std::string>& args() const { return args_; }

 private:
  std::string command_;
  std::vector<std::string> args_;
};

}  // namespace relay::plugins::opencode_acp::acp
