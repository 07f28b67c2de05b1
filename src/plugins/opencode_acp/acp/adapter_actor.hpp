#pragma once
// The actor of one coding-agent session: its state and its operations. Only
// the adapter's own files use this header; the rest of the relay holds the
// handle (adapter.hpp).
//
// The actor owns the agent client and the session's sink; one task on one
// strand runs it, so nothing here is locked. Its loop takes, one per pass, the
// close deadline (first in every pass), the agent's next event and the next
// command, looking at each without waiting and sleeping on one wake-up that
// every source raises: nothing is taken that is not handled. The agent goes
// before commands, but a talking agent gives way to one queued command after
// each batch of frames, so a command never waits for the end of a stream.
// A fault inside the loop ends the session as its agent's death would.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "events/wake_signal.hpp"
#include "plugins/opencode_acp/acp/client.hpp"
#include "plugins/opencode_acp/acp/command.hpp"
#include "plugins/opencode_acp/acp/error.hpp"
#include "plugins/opencode_acp/acp/event.hpp"
#include "plugins/opencode_acp/acp/jsonrpc.hpp"
#include "plugins/opencode_acp/acp/protocol.hpp"
#include "plugins/opencode_acp/acp/session.hpp"
#include "plugins/opencode_acp/acp/session_sink.hpp"

namespace relay::plugins::opencode_acp::acp {

inline constexpr std::string_view kAdapterTarget = "quorvane_relay::plugins::opencode_acp::acp::adapter";

using Clock = std::chrono::steady_clock;

// A batch of agent frames after which a queued command has its turn: this many
// frames, or this much time spent on them, whichever comes first.
inline constexpr std::size_t kFramesPerTurn = 64;
inline constexpr std::chrono::milliseconds kWorkPerTurn{1};

// A request of the relay whose answer has not come.
struct PendingCall {
  struct Prompt {
    std::uint64_t prompt_seq = 0;
  };
  struct SetConfigOption {
    ReplySender<AcpResult<std::vector<ConfigOption>>> reply;
  };
  struct Close {};
  std::variant<Prompt, SetConfigOption, Close> kind;
};

// A permission request of the agent awaiting the user's answer.
struct PendingPermission {
  RequestId request_id;              // exactly as the agent sent it
  std::vector<std::string> options;  // the offered option ids, in order
};

// A close under way.
struct Closing {
  std::vector<ReplySender<AcpResult<void>>> waiters;
  Clock::time_point deadline;  // the agent is stopped when it passes
};

// The running prompt.
struct RunningPrompt {
  std::int64_t request_id = 0;  // of its session/prompt
  std::uint64_t prompt_seq = 0;
};

// What a handshake gives: the session id, the initialize answer and, for a new session, its session/new answer.
struct Handshake {
  std::string session_id;
  protocol::InitializeResponse init;
  std::optional<protocol::NewSessionResponse> created;
};

class AdapterActor {
 public:
  // Names the sink; agent and features from `init`; the next request takes `next_id`.
  AdapterActor(std::unique_ptr<AcpClient> client, std::string session_id, const protocol::InitializeResponse& init,
               std::int64_t next_id, AcpSessionSink sink);

  // ---- before the actor exists: the handshake (adapter_start.cpp) -------------------------

  // Starts the client and runs `initialize` (protocol 1): the answer, version checked.
  static boost::asio::awaitable<AcpResult<protocol::InitializeResponse>> initialize(AcpClient& client,
                                                                                    std::int64_t& counter);
  // `initialize`, then `session/new`, or the check that a reopen can load.
  static boost::asio::awaitable<AcpResult<Handshake>> handshake(AcpClient& client, std::int64_t& counter,
                                                                const std::optional<std::string>& reopen);
  // Writes `params` as a request with the counter's id (raising it): the id.
  template <class Request>
  static boost::asio::awaitable<AcpResult<std::int64_t>> write_unsessioned(AcpClient& client, std::int64_t& counter,
                                                                           const Request& params);
  // Waits 60 seconds for the answer to request `id`, dropping every other frame.
  template <class Request>
  static boost::asio::awaitable<AcpResult<typename AcpCall<Request>::Response>> call_unsessioned(AcpClient& client,
                                                                                               std::int64_t id);

  // The first events: session_opened, or the replayed history of session/load around it.
  boost::asio::awaitable<AcpStatus> open(std::optional<protocol::NewSessionResponse> created);
  // Waits 60 seconds for the answer to request `id`, dispatching every other frame.
  template <class Request>
  boost::asio::awaitable<AcpResult<typename AcpCall<Request>::Response>> call(std::int64_t id);

  // ---- the loop (adapter_loop.cpp) ------------------------------------------------------------

  // The actor's task: runs until the agent has ended, then lets go of the
  // queue (also when the task's frame is destroyed). A fault of the loop stops
  // the agent and ends the session as the agent's death would; the task then
  // ends with the fault as its error.
  static boost::asio::awaitable<Status> run(std::unique_ptr<AdapterActor> actor, std::shared_ptr<CommandQueue> queue,
                                            std::shared_ptr<events::WakeSignal> wake);

  // ---- writing to the agent (adapter_actor.cpp) ------------------------------------------------

  // Sends one encoded frame; an encoding failure is `Encode`.
  boost::asio::awaitable<AcpStatus> write(Result<std::string> frame);
  // Writes a request with the next id (raised even when the write fails): the id.
  template <class Request>
  boost::asio::awaitable<AcpResult<std::int64_t>> write_request(const Request& params);
  // Answers a request of the agent; a failure is logged, never returned.
  boost::asio::awaitable<void> reply(const RequestId& id, const protocol::RequestPermissionResponse& result);
  boost::asio::awaitable<void> reply(const RequestId& id, const RpcError& error);
  // The root of the session's mount.
  const std::filesystem::path& mount_root() const;

  // ---- frames, events and views (adapter_dispatch.cpp, adapter_actor.cpp) -----------------------

  // Handles one line of the agent; gives back the outcome when it answers `awaited`.
  boost::asio::awaitable<std::optional<ResponseOutcome>> dispatch(std::string_view line,
                                                                  std::optional<std::int64_t> awaited);
  // Finishes the pending call `id` with the agent's answer.
  boost::asio::awaitable<void> complete(std::int64_t id, const ResponseOutcome& outcome);
  // Releases what the session still holds once its agent is gone.
  void end_work();
  // Records and publishes one event: its number.
  std::uint64_t emit(AgentControlEvent event) { return sink_.emit(std::move(event)); }
  SessionRead read() const;
  RunningAgent summary() const;

  // ---- commands and the end (adapter_loop.cpp) --------------------------------------------------

  // The passes, until the agent has ended; throws what a pass throws.
  boost::asio::awaitable<void> loop(CommandQueue& queue, events::WakeSignal& wake);
  // After a fault of the loop: stops the agent and ends the session with its exit record.
  boost::asio::awaitable<void> fail();
  boost::asio::awaitable<void> handle(Command command);
  boost::asio::awaitable<void> cancel_permissions();
  boost::asio::awaitable<void> begin_close(std::optional<ReplySender<AcpResult<void>>> waiter);
  void finish_close(AcpExit exit);
  void exited(AcpExit exit);

  // State, read by the loop and by tests.
  const std::optional<Closing>& closing() const { return closing_; }
  std::int64_t next_id() const { return next_id_; }
  const AcpSessionSink& sink() const { return sink_; }
  AcpClient& client() { return *client_; }

 private:
  boost::asio::awaitable<AcpResult<std::uint64_t>> prompt(std::string text);
  boost::asio::awaitable<AcpResult<std::optional<std::uint64_t>>> cancel();
  boost::asio::awaitable<AcpResult<void>> respond_permission(const RequestId& id, const std::string& option_id);
  boost::asio::awaitable<void> set_config_option(Command::SetConfigOption command);
  boost::asio::awaitable<void> permission_request(const RequestId& id, std::string_view params);
  boost::asio::awaitable<void> notification(const AgentMethod& method, std::string_view params);

  std::unique_ptr<AcpClient> client_;
  std::string session_id_;
  AcpSessionSink sink_;
  std::optional<AgentInfo> agent_;
  AgentFeatures features_;
  std::int64_t next_id_ = 0;
  std::map<std::int64_t, PendingCall> pending_;
  std::optional<RunningPrompt> prompt_;
  std::vector<PendingPermission> permissions_;
  std::optional<Closing> closing_;
};

template <class Request>
boost::asio::awaitable<AcpResult<std::int64_t>> AdapterActor::write_unsessioned(AcpClient& client,
                                                                               std::int64_t& counter,
                                                                               const Request& params) {
  const std::int64_t id = counter++;
  auto frame = jsonrpc::request(id, params);
  if (!frame) co_return std::unexpected(encode_error(std::move(frame.error())));
  auto sent = co_await client.send(std::move(*frame));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return id;
}

template <class Request>
boost::asio::awaitable<AcpResult<std::int64_t>> AdapterActor::write_request(const Request& params) {
  const std::int64_t id = next_id_++;
  auto written = co_await write(jsonrpc::request(id, params));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return id;
}

}  // namespace relay::plugins::opencode_acp::acp
