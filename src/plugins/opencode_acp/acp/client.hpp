#pragma once
// One coding-agent process and its connection, as the session actor sees it
// whichever agent runs, and the factories that make such clients.
//
// A client is owned by one task at a time and its operations are called one at
// a time. Lines travel without their line end. The end of the process is an
// event, never an error: once it has come, every later receive gives the same
// exit record again at once. A started client must not outlive the execution
// context of the executor it was started on (like any Asio I/O object);
// destroying it kills its process.
//
// Waiting on the agent beside other things without losing an event: take with
// `try_recv` until it gives none, then wait on the wake-up given to
// `set_wake`. The client raises it whenever an event arrives while none was
// waiting to be taken (and at once, in `set_wake`, when one is waiting), so a
// task that re-checks all its sources after every wake-up never misses one.
// `recv_until` and `recv` wait on the client alone.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/model.hpp"
#include "events/wake_signal.hpp"
#include "plugins/filesystem/path_guard.hpp"
#include "plugins/opencode_acp/acp/error.hpp"
#include "plugins/opencode_acp/acp/exit.hpp"
#include "plugins/opencode_acp/acp/protocol.hpp"

namespace relay::plugins::opencode_acp::acp {

// What an agent process delivers: one line of its standard output, or its end
// (the last event of a process).
struct ClientEvent {
  struct Line {
    std::string text;  // without "\n" or "\r\n"
    bool operator==(const Line&) const = default;
  };
  struct Exited {
    AcpExit exit;
    bool operator==(const Exited&) const = default;
  };
  std::variant<Line, Exited> kind;

  static ClientEvent line(std::string text) { return {Line{std::move(text)}}; }
  static ClientEvent exited(AcpExit exit) { return {Exited{std::move(exit)}}; }
  // The line's text, or null for the end.
  const std::string* line_text() const {
    auto* l = std::get_if<Line>(&kind);
    return l ? &l->text : nullptr;
  }
  // The exit record, or null for a line.
  const AcpExit* exit() const {
    auto* e = std::get_if<Exited>(&kind);
    return e ? &e->exit : nullptr;
  }
  bool operator==(const ClientEvent&) const = default;
};

using AcpStatus = std::expected<void, AcpError>;

class AcpClient {
 public:
  virtual ~AcpClient() = default;

  // The agent this client runs.
  virtual config::AgentKind kind() const = 0;
  // The session's directory: its `absolute` path is the process's working directory.
  virtual const filesystem::ResolvedMountPath& dir() const = 0;

  // Starts the agent process: `CommandNotFound` or `Spawn` when it cannot be.
  virtual boost::asio::awaitable<AcpStatus> start() = 0;
  // Writes one message line and its line end: `AgentExited` before the start
  // or once the input is closed, `Write` when writing fails.
  virtual boost::asio::awaitable<AcpStatus> send(std::string line) = 0;
  // The next event, without waiting: none when nothing has arrived.
  virtual std::optional<ClientEvent> try_recv() = 0;
  // The next event, waiting at most until `deadline`: none when it came first.
  virtual boost::asio::awaitable<std::optional<ClientEvent>> recv_until(
      std::chrono::steady_clock::time_point deadline) = 0;
  // The wake-up raised when an event arrives (see above); replaces an earlier one.
  virtual void set_wake(std::shared_ptr<events::WakeSignal> wake) = 0;
  // Closes the agent's input, waits 3 seconds for its end, then kills its
  // group; its exit record (at once for a client never started).
  virtual boost::asio::awaitable<AcpExit> stop() = 0;

  // The next event, however long it takes.
  boost::asio::awaitable<ClientEvent> recv();
};

// Makes clients of one agent kind; immutable, shared by many tasks.
class AcpClientFactory {
 public:
  virtual ~AcpClientFactory() = default;
  // The kind of the clients it makes.
  virtual config::AgentKind kind() const = 0;
  // A new client for `dir`, nothing started.
  virtual std::unique_ptr<AcpClient> client(filesystem::ResolvedMountPath dir) const = 0;

  // The agent's stored sessions for `dir`, one page from `cursor`: a fresh
  // client of this factory, asked once and stopped (see AcpAdapter::list).
  boost::asio::awaitable<std::expected<protocol::ListSessionsResponse, AcpError>> list(
      filesystem::ResolvedMountPath dir, std::optional<std::string> cursor) const;
};

// Makes clients of class `Client` with copies of the configured program and
// arguments; `Client::kKind` names their agent.
template <class Client>
class CommandClientFactory final : public AcpClientFactory {
 public:
  CommandClientFactory(std::string command, std::vector<std::string> args)
      : command_(std::move(command)), args_(std::move(args)) {}

  config::AgentKind kind() const override { return Client::kKind; }
  std::unique_ptr<AcpClient> client(filesystem::ResolvedMountPath dir) const override {
    return std::make_unique<Client>(command_, args_, std::move(dir));
  }

  const std::string& command() const { return command_; }
  const std::vector<std::string>& args() const { return args_; }

 private:
  std::string command_;
  std::vector<std::string> args_;
};

}  // namespace relay::plugins::opencode_acp::acp
