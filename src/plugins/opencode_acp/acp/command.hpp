#pragma once
// The commands a session's handle sends to the session's actor, each with the
// one-shot reply the actor answers exactly once, and the bounded queue that
// carries them.
//
// The queue holds 32 commands; senders wait for room. The actor takes from it
// without waiting: every command that lands raises the actor's wake-up, and
// so does the departure of the last handle. Once the actor has let go, sends
// fail and the commands still queued are dropped with their replies.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "events/wake_signal.hpp"
#include "plugins/opencode_acp/acp/error.hpp"
#include "plugins/opencode_acp/acp/event.hpp"
#include "plugins/opencode_acp/acp/protocol.hpp"
#include "plugins/opencode_acp/acp/reply.hpp"
#include "plugins/opencode_acp/acp/session.hpp"

namespace relay::plugins::opencode_acp::acp {

template <class T>
using AcpResult = std::expected<T, AcpError>;

// The commands, in their fixed order.
struct Command {
  struct Read {
    ReplySender<AcpResult<SessionRead>> reply;
  };
  struct Summary {
    ReplySender<AcpResult<RunningAgent>> reply;
  };
  struct Prompt {
    std::string text;
    ReplySender<AcpResult<std::uint64_t>> reply;  // the prompt's prompt_seq
  };
  struct Cancel {
    ReplySender<AcpResult<std::optional<std::uint64_t>>> reply;  // the cancelled prompt's prompt_seq
  };
  struct RespondPermission {
    RequestId request_id;
    std::string option_id;
    ReplySender<AcpResult<void>> reply;
  };
  struct SetConfigOption {
    std::string config_id;
    protocol::SessionConfigValue value;
    ReplySender<AcpResult<std::vector<ConfigOption>>> reply;  // the session's options as the agent returns them
  };
  struct Close {
    ReplySender<AcpResult<void>> reply;  // answered once the agent process has ended
  };
  std::variant<Read, Summary, Prompt, Cancel, RespondPermission, SetConfigOption, Close> kind;
};

// The room of the command queue.
inline constexpr std::size_t kCommandCapacity = 32;

class CommandQueue {
 public:
  // A queue whose commands raise `wake` (the actor's wake-up).
  explicit CommandQueue(std::shared_ptr<events::WakeSignal> wake);

  enum class Sent { Queued, Closed, TimedOut };
  // Queues `command`, waiting for room until `deadline`. The command is dropped
  // (its reply with it) when the actor has let go or the deadline passed first.
  boost::asio::awaitable<Sent> send(Command command, std::chrono::steady_clock::time_point deadline =
                                                         std::chrono::steady_clock::time_point::max());
  // The next command without waiting, or none.
  std::optional<Command> try_take();
  // Every handle is gone: raises the wake-up.
  void senders_gone();
  // Whether every handle is gone.
  bool disconnected() const;
  // The actor lets go: later sends fail, queued commands are dropped with their replies.
  void close();
  // Whether the actor still takes commands.
  bool open() const;
  // Waits until the actor has let go, at most until `deadline`: whether it has.
  boost::asio::awaitable<bool> closed_by(std::chrono::steady_clock::time_point deadline);

 private:
  struct Listed;

  mutable std::mutex mutex_;
  std::deque<Command> queue_;                              // at most kCommandCapacity
  std::vector<std::shared_ptr<events::WakeSignal>> room_;  // senders waiting for room
  std::vector<std::shared_ptr<events::WakeSignal>> end_;   // tasks waiting for the actor to let go
  bool senders_gone_ = false;
  bool closed_ = false;
  std::shared_ptr<events::WakeSignal> wake_;
};

}  // namespace relay::plugins::opencode_acp::acp
