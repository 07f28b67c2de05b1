#pragma once
// Child processes: the one core for every program the relay starts (shell
// runs, coding agents).
//
// A child runs in a process group of its own, sees only the standard streams
// it is given (every other descriptor of the relay is closed before exec), and
// starts with default signal dispositions and an empty signal mask. On POSIX
// it is forked by the spawner (spawner.hpp), which sees its end from the
// process itself, never from its pipes, and kills it, its group and whatever
// it left behind when the relay ends in any way. Dropping a child that has not
// been reaped kills its whole group (SIGKILL) and lets it be reaped.
//
// Every live group is listed process-wide: on SIGINT, SIGTERM or SIGHUP the
// relay kills every listed group and then ends as the signal's default action
// would (the handler is reset and the signal raised again). The handlers are
// installed with the first child, only for signals whose disposition is still
// the default; SIGPIPE is then ignored, so writing to a child that is gone
// fails with EPIPE instead of ending the relay.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"

namespace relay::platform {

#ifdef _WIN32
using PipeEnd = void*;  // a HANDLE
inline const PipeEnd kNoPipe = nullptr;
#else
using PipeEnd = int;  // a descriptor, close-on-exec
inline constexpr PipeEnd kNoPipe = -1;
#endif

// What one standard stream of the child is connected to.
enum class ChildStream {
  null,     // the null device
  pipe,     // a pipe whose other end the parent takes
  inherit,  // the relay's own stream
};

// What to start.
struct ProcessCommand {
  std::filesystem::path program;  // run as given: never looked up on PATH
  std::vector<std::string> args;  // the arguments after argv[0] (which is `program`)
  std::filesystem::path dir;      // the working directory; empty: the relay's own
  // POSIX: a directory descriptor the child enters (fchdir) instead of `dir`,
  // so a directory resolved beneath a mount's root is the one entered. It
  // stays the caller's; the child closes it before exec.
  int dir_fd = -1;
  ChildStream in = ChildStream::null;
  ChildStream out = ChildStream::pipe;
  ChildStream err = ChildStream::pipe;
  // The child itself gets SIGKILL the moment its parent dies (Linux
  // PR_SET_PDEATHSIG, armed in the spawner's one thread), not only when the
  // spawner ends it: for children that must never run a moment unowned.
  bool kill_with_relay = false;
};

// The step at which a start failed.
enum class SpawnStage {
  setup,  // pipes, fork or the child's own preparation
  chdir,  // entering `dir`
  exec,   // running `program` (missing, not executable, bad interpreter)
};

struct SpawnError {
  SpawnStage stage;
  Error error;  // the system's text, "No such file or directory (os error 2)"; os_code() holds errno
};

// Why a program could not be located.
enum class LocateFailure {
  not_found,     // no such file
  not_startable, // it exists but cannot be run (not executable, a directory, ...)
};

struct LocateError {
  LocateFailure failure;
  Error error;  // the system's text
};

// The program that `command` names, as the relay starts it: a name without a
// separator is looked up in the absolute entries of the relay's PATH (empty
// and relative entries are skipped; the first executable file wins, and an
// entry that only holds a file that cannot be run gives not_startable); a
// name with a separator is a path, a relative one taken from the relay's own
// working directory. The result is absolute, so a child that enters another
// directory still runs this file. A name holding a NUL byte cannot be started.
std::expected<std::filesystem::path, LocateError> locate_program(std::string_view command);

// How a process ended: exactly one of the two is set.
struct ExitStatus {
  std::optional<int> code;    // it exited with this code
  std::optional<int> signal;  // this signal ended it
  // The shell's convention: the code, or 128 + the signal number.
  int shell_code() const { return code ? *code : 128 + signal.value_or(0); }
};

class ChildProcess {
 public:
  // Starts `command` and resumes on the caller's executor once the program
  // runs (exec done) or its start failed. The caller's thread never waits on
  // another process meanwhile; the start is bounded (a program that has not
  // run exec after the spawner's limit is killed and reported as a failure).
  // Arguments holding a NUL byte are refused (stage setup).
  static boost::asio::awaitable<std::expected<ChildProcess, SpawnError>> spawn(ProcessCommand command);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the group and reaps the process when it has not been reaped yet.
  ~ChildProcess();

  // The process id, which is also its group's id.
  long pid() const { return pid_; }

  // The parent's ends of the piped streams, each handed out once (kNoPipe for a
  // stream that is not piped, or once taken). The caller owns what it takes.
  PipeEnd take_stdin();
  PipeEnd take_stdout();
  PipeEnd take_stderr();

  // Waits until the process has ended, without reaping it: until try_wait or
  // wait reaps it, its group id cannot be reused, so kill_group still reaches
  // only what is left of its own group. Resumes on the caller's executor and
  // honours the caller's cancellation. An error when waiting itself fails.
  boost::asio::awaitable<Status> wait_ended();
  // The same with a limit: true once it ended, false when `deadline` came first.
  boost::asio::awaitable<Result<bool>> wait_ended_until(std::chrono::steady_clock::time_point deadline);

  // Without blocking: none while the process runs, else how it ended (it is then reaped).
  Result<std::optional<ExitStatus>> try_wait();
  // Waits until the process ends and reaps it.
  boost::asio::awaitable<Result<ExitStatus>> wait();

  // Kills every process of the group with SIGKILL (the Windows job object);
  // nothing once the process was reaped. A failure is ignored.
  void kill_group();

  struct Platform;

 private:
  ChildProcess();
  long pid_ = -1;
  std::unique_ptr<Platform> sys_;  // null once reaped (or moved from)
};

}  // namespace relay::platform
