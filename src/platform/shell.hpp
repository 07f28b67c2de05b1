#pragma once
// The system shell and one command run by it, on the child-process core
// (platform/process.hpp): the child runs in its own process group with
// standard input from the null device and standard output and error on two
// pipes. Dropping a child that has not been reaped kills its whole group, so
// an abandoned run leaves nothing behind.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "platform/process.hpp"

namespace relay::platform {

// "/bin/sh" on POSIX; on Windows the value of COMSPEC when set and not empty, else "cmd.exe".
std::filesystem::path system_shell();

class ShellChild {
 public:
  // Starts `program` with its command switch ("-c", "/C") and `command` as one
  // argument, in `dir`; on POSIX the child enters `dir_fd` instead when it is
  // given (the directory as resolved; it stays the caller's). Resumes once the
  // shell runs or could not be started; the error is the system's reason (a
  // command holding a NUL byte is refused here too).
  static boost::asio::awaitable<Result<ShellChild>> start(std::filesystem::path program, std::string command,
                                                          std::filesystem::path dir, int dir_fd = -1);

  // The read ends of standard output and error; each is handed out once (kNoPipe afterwards).
  PipeEnd take_stdout() { return child_.take_stdout(); }
  PipeEnd take_stderr() { return child_.take_stderr(); }
  // Without blocking: none while the shell runs, else its exit code (128 +
  // signal number when a signal ended it). An error when the wait fails.
  Result<std::optional<int>> try_wait();
  // True once the shell has ended (not yet reaped: try_wait then gives its
  // code), false when `deadline` came first.
  boost::asio::awaitable<Result<bool>> wait_ended_until(std::chrono::steady_clock::time_point deadline) {
    return child_.wait_ended_until(deadline);
  }
  // Waits for the shell's end and gives its exit code as try_wait does.
  boost::asio::awaitable<Result<int>> wait();
  // Kills every process of the group (SIGKILL); a failure is ignored.
  void kill_group() { child_.kill_group(); }

 private:
  explicit ShellChild(ChildProcess child) : child_(std::move(child)) {}
  ChildProcess child_;
};

}  // namespace relay::platform
