#pragma once
// The system shell and one command run by it: the child runs in its own
// process group with standard input from the null device and standard output
// and error on two pipes. Dropping a child that has not been reaped kills its
// whole group, so an abandoned run leaves nothing behind.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace relay::platform {

// "/bin/sh" on POSIX; on Windows the value of COMSPEC when set and not empty, else "cmd.exe".
std::filesystem::path system_shell();

class ShellChild {
 public:
  // Starts `program` with its command switch ("-c", "/C") and `command` as one
  // argument, in `dir`. The error is the system's reason (a command holding a
  // NUL byte is refused here too).
  static Result<ShellChild> start(const std::filesystem::path& program, std::string_view command,
                                  const std::filesystem::path& dir);
  ShellChild(ShellChild&& other) noexcept;
  ShellChild& operator=(ShellChild&&) = delete;
  ShellChild(const ShellChild&) = delete;
  ~ShellChild();

  // The read ends of standard output and error; each is handed out once (-1 afterwards).
  int take_stdout();
  int take_stderr();
  // Without blocking: none while the shell runs, else its exit code (128 +
  // signal number when a signal ended it). An error when the wait fails.
  Result<std::optional<int>> try_wait();
  // Kills every process of the group (SIGKILL); a failure is ignored.
  void kill_group();

 private:
  ShellChild() = default;
  long pid_ = -1;  // -1 once reaped
  int out_ = -1;
  int err_ = -1;
};

}  // namespace relay::platform
