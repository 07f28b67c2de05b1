#pragma once
// A running coding-agent session as the rest of the relay holds it: the handle
// `AcpAdapter`, a cheap copy that talks to the session's actor through its
// command queue, and the two ways a session's agent is started: a session
// start (new or reopened) and a listing of the agent's stored sessions.
//
// Each session has one actor, a task on a strand of its own that alone owns
// the agent client and the session's state. Every operation of the handle is
// one command with one reply. When the last copy of a handle is dropped, the
// actor closes the session by itself; once the actor has ended, every
// operation fails with `AgentExited`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "plugins/opencode_acp/acp/client.hpp"
#include "plugins/opencode_acp/acp/command.hpp"
#include "plugins/opencode_acp/acp/error.hpp"
#include "plugins/opencode_acp/acp/event.hpp"
#include "plugins/opencode_acp/acp/limits.hpp"
#include "plugins/opencode_acp/acp/protocol.hpp"
#include "plugins/opencode_acp/acp/session.hpp"
#include "plugins/opencode_acp/acp/session_sink.hpp"

namespace relay::plugins::opencode_acp::acp {

namespace detail {
struct CommandSenders;  // the handles' share of the queue; its end disconnects it
}  // namespace detail

struct StartedSession;

// Whether the relay may open the session the agent named (the id of
// `session/new`): asked once, after the handshake and before the session has
// emitted anything, on the session's strand. It may wait (for the end of
// another session of that id), within a bound of its own.
using SessionClaim = std::function<boost::asio::awaitable<bool>(std::string session_id)>;

class AcpAdapter {
 public:
  // Starts `client` (not started yet) and opens a session: `initialize`, then
  // `session/new`, or `session/load` of `reopen` with its replayed history;
  // emits the first events into `sink` and starts the session's actor. Each
  // answer is awaited 60 seconds; on any failure the agent is stopped. When
  // `claim` refuses the id, the agent is stopped before any event and the
  // start fails with `AgentExited` (the claimant knows why).
  static boost::asio::awaitable<AcpResult<StartedSession>> start(std::unique_ptr<AcpClient> client,
                                                                 std::optional<std::string> reopen,
                                                                 AcpSessionSink sink, SessionClaim claim = {});

  // The agent's stored sessions for the client's directory, one page from
  // `cursor` (passed on unchanged): a fresh process (`client`, not started)
  // asked once and stopped in every case.
  static boost::asio::awaitable<AcpResult<protocol::ListSessionsResponse>> list(std::unique_ptr<AcpClient> client,
                                                                                std::optional<std::string> cursor);

  // The full view with the whole event log.
  boost::asio::awaitable<AcpResult<SessionRead>> read() const;
  // The short view.
  boost::asio::awaitable<AcpResult<RunningAgent>> summary() const;
  // The short view, or none when the actor has not answered by `deadline`
  // (a command it took meanwhile is still answered, to nobody).
  boost::asio::awaitable<std::optional<AcpResult<RunningAgent>>> summary_until(
      std::chrono::steady_clock::time_point deadline) const;
  // Starts a prompt; its prompt_seq once it has been written to the agent.
  boost::asio::awaitable<AcpResult<std::uint64_t>> prompt(std::string text) const;
  // Cancels the running prompt: its prompt_seq, or none when no prompt runs.
  boost::asio::awaitable<AcpResult<std::optional<std::uint64_t>>> cancel() const;
  // Answers a pending permission request with one of the options it offered.
  boost::asio::awaitable<AcpResult<void>> respond_permission(RequestId request_id, std::string option_id) const;
  // Changes a session option: the options as the agent returns them; `Timeout`
  // after 30 seconds (the agent's late answer still updates the session).
  boost::asio::awaitable<AcpResult<std::vector<ConfigOption>>> set_config_option(
      std::string config_id, protocol::SessionConfigValue value) const;
  // Closes the session; returns once the agent process has ended.
  boost::asio::awaitable<AcpResult<void>> close() const;

  // True while the actor still takes commands.
  bool is_running() const;
  // Waits until the actor has ended (every event of the session is out), at
  // most until `deadline`: whether it has.
  boost::asio::awaitable<bool> ended_by(std::chrono::steady_clock::time_point deadline) const;
  // Whether both handles reach the same session's actor.
  bool operator==(const AcpAdapter& other) const { return senders_ == other.senders_; }

  explicit AcpAdapter(std::shared_ptr<detail::CommandSenders> senders) : senders_(std::move(senders)) {}

 private:
  // Sends the command that `make` builds around a reply sender and waits for
  // its reply (at most `limit`, then `Timeout` naming `method`).
  template <class T, class Make>
  boost::asio::awaitable<AcpResult<T>> request(Make make, std::optional<TimeLimit> limit = std::nullopt,
                                               std::string_view method = {}) const;
  // The same, waiting until `deadline`: none when it passed first.
  template <class T, class Make>
  boost::asio::awaitable<std::optional<AcpResult<T>>> request_until(
      Make make, std::chrono::steady_clock::time_point deadline) const;

  std::shared_ptr<detail::CommandSenders> senders_;
};

// What a start gives: the session id (the agent's) and the session's handle.
struct StartedSession {
  std::string session_id;
  AcpAdapter adapter;
};

}  // namespace relay::plugins::opencode_acp::acp
