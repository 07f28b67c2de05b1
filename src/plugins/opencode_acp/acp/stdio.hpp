#pragma once
// One coding-agent program run as a child process, and the lines it reads
// and writes: the transport under both agent clients.
//
// The program runs as `<command> <args...>` in the session's directory
// (entered through a descriptor opened beneath the mount's root), with the
// relay's environment, its three standard streams piped and nothing else of
// the relay open in it, in a process group of its own that gets SIGKILL when
// the relay dies. A command without "/" is looked up on the relay's PATH; one
// with "/" is a path, taken from the relay's own working directory.
//
// Per started process two tasks run on a strand of their own:
// - the supervisor reads standard output into lines and hands them to the
//   owner through a queue of 256 events (it waits while the queue is full, so a
//   slow owner slows the agent down through its pipe); it sees the end from the
//   process itself, kills the rest of the group before reaping it, drains the
//   pipes for at most 1 second (a grandchild holding them cannot hang the
//   end), closes them and delivers the exit record as the last event;
// - the stderr tail reads standard error and keeps its last 4096 bytes for the
//   exit record.
// Every kill is SIGKILL to the whole group: asked for by `stop` after its
// grace, by dropping the agent, by a stalled write, or by the supervisor when
// standard output cannot be read (a line over 16 MiB, or not UTF-8) or nobody
// receives any more.
//
// Logs name the pid, the number of arguments, the exit and byte counts, never
// arguments, prompts or lines.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/model.hpp"
#include "events/wake_signal.hpp"
#include "plugins/filesystem/path_guard.hpp"
#include "plugins/opencode_acp/acp/client.hpp"
#include "plugins/opencode_acp/acp/error.hpp"
#include "plugins/opencode_acp/acp/exit.hpp"

namespace relay::plugins::opencode_acp::acp {

// Events that wait for the owner before the supervisor stops reading.
inline constexpr std::size_t kClientEventCapacity = 256;
// The read buffer of each output pipe.
inline constexpr std::size_t kPipeReadBytes = 8192;
// The most bytes of standard error kept for the exit record.
inline constexpr std::size_t kStderrTailBytes = 4096;
// The longest line of standard output that is read; a longer one is unreadable output.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

struct AgentLink;  // what the owner shares with a process's supervisor

class StdioAgent {
 public:
  // Nothing runs until `start`.
  StdioAgent(config::AgentKind kind, std::string command, std::vector<std::string> args,
             filesystem::ResolvedMountPath dir);
  StdioAgent(StdioAgent&&) noexcept;
  StdioAgent& operator=(StdioAgent&&) = delete;
  // A running process is killed (its supervisor then reaps it).
  ~StdioAgent();

  config::AgentKind kind() const { return kind_; }
  const filesystem::ResolvedMountPath& dir() const { return dir_; }

  // Starts the process and its two tasks on a new strand of the caller's
  // executor. A program that is not there gives `CommandNotFound`; one that
  // cannot be run, a directory that cannot be entered or a failed start gives
  // `Spawn`. Starting again drops (and so kills) the earlier process; an exit
  // record already received stays.
  boost::asio::awaitable<AcpStatus> start();

  // Writes `line` and "\n". `AgentExited` when the input is not open; `Write`
  // when writing fails, and also when the agent takes nothing for 30 seconds,
  // which kills it (a half-written line would corrupt what follows).
  boost::asio::awaitable<AcpStatus> send(std::string line);

  // The next event without waiting; the exit record again once it came, and
  // an empty exit record for an agent never started.
  std::optional<ClientEvent> try_recv();
  // The next event, waiting at most until `deadline`.
  boost::asio::awaitable<std::optional<ClientEvent>> recv_until(std::chrono::steady_clock::time_point deadline);
  // The next event, however long it takes.
  boost::asio::awaitable<ClientEvent> recv();
  // The owner's wake-up: raised whenever an event arrives while none was
  // waiting to be taken, and at once when one is waiting now.
  void set_wake(std::shared_ptr<events::WakeSignal> wake);

  // Closes the input, waits 3 seconds for the end (dropping lines meanwhile),
  // then kills the group and waits for the end; the exit record.
  boost::asio::awaitable<AcpExit> stop();

 private:
  // Lets go of the current process: nobody receives from it any more, and it is killed.
  void detach();
  bool ready_now();

  config::AgentKind kind_;
  std::string command_;
  std::vector<std::string> args_;
  filesystem::ResolvedMountPath dir_;
  std::optional<AcpExit> exit_;
  struct Input;
  std::unique_ptr<Input> stdin_;       // absent before the start and once closed
  std::shared_ptr<AgentLink> link_;    // absent before the start
  std::shared_ptr<events::WakeSignal> wake_;
};

}  // namespace relay::plugins::opencode_acp::acp
