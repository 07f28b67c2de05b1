#pragma once
// The Oh My Pi agent, and the choice of agent from the settings.
//
// Its client is the transport plus one thing: a new session that the agent
// does not name by itself gets a title from its first usable prompt. Before
// that prompt is passed on, the client sends the agent "/rename <title>" as a
// prompt of the same session (id "quorvane-relay-title"), waits at most 10
// seconds for its answer and keeps what arrives meanwhile for the owner, in
// order: requests, unreadable lines, other responses and notifications, title
// updates and the exit; other session updates of that wait are dropped. The
// answer itself is consumed. Nothing of this can fail the owner's send.

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "plugins/opencode_acp/acp/client.hpp"
#include "plugins/opencode_acp/acp/stdio.hpp"

namespace relay::plugins::opencode_acp::acp {

// The id of every rename request.
inline constexpr std::string_view kRenameRequestId = "quorvane-relay-title";

class OmpAcpClient final : public AcpClient {
 public:
  // Where the session's title stands: a reopened or not yet created session
  // wants none; "session/new" makes one wanted; a rename sent or a title from
  // the agent settles it.
  enum class TitleState { NotWanted, Wanted, Settled };

  static constexpr config::AgentKind kKind = config::AgentKind::Omp;

  OmpAcpClient(std::string command, std::vector<std::string> args, filesystem::ResolvedMountPath dir)
      : agent_(kKind, std::move(command), std::move(args), std::move(dir)) {}

  config::AgentKind kind() const override { return kKind; }
  const filesystem::ResolvedMountPath& dir() const override { return agent_.dir(); }
  boost::asio::awaitable<AcpStatus> start() override { return agent_.start(); }
  // The rename first when this line is the first titled prompt of a new
  // session; the result is that of sending `line` alone.
  boost::asio::awaitable<AcpStatus> send(std::string line) override;
  // What the rename kept comes first.
  std::optional<ClientEvent> try_recv() override;
  boost::asio::awaitable<std::optional<ClientEvent>> recv_until(
      std::chrono::steady_clock::time_point deadline) override;
  void set_wake(std::shared_ptr<events::WakeSignal> wake) override;
  // What the rename kept is not delivered any more.
  boost::asio::awaitable<AcpExit> stop() override;

  TitleState title_state() const { return title_state_; }

 private:
  boost::asio::awaitable<void> before_send(std::string_view line);
  boost::asio::awaitable<void> rename(const std::string& session_id, const std::string& title);
  // A title update from the agent seen by the owner settles the title.
  void observe(const ClientEvent& event);

  StdioAgent agent_;
  std::deque<ClientEvent> backlog_;
  TitleState title_state_ = TitleState::NotWanted;
  std::shared_ptr<events::WakeSignal> wake_;
};

// Makes Oh My Pi clients from the configured program and arguments.
using OmpClientFactory = CommandClientFactory<OmpAcpClient>;

// True when `params` of a "session/update" are a session_info_update that names a title (a text).
bool is_title(std::string_view params);

// The factory of the configured agent: Oh My Pi from the `omp` command when
// `agent` is omp, otherwise OpenCode from the `opencode` command; the other
// agent's settings are not read.
std::unique_ptr<AcpClientFactory> client_factory(const config::OpenCodeAcpConfig& config);

}  // namespace relay::plugins::opencode_acp::acp
