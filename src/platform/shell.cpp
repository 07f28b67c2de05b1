#include "platform/shell.hpp"

#include <cstdlib>

namespace relay::platform {

namespace asio = boost::asio;

#ifdef _WIN32

std::filesystem::path system_shell() {
  const char* comspec = std::getenv("COMSPEC");
  if (comspec != nullptr && *comspec != '\0') return std::filesystem::path(comspec);
  return std::filesystem::path("cmd.exe");
}

#else

std::filesystem::path system_shell() { return std::filesystem::path("/bin/sh"); }

#endif

asio::awaitable<Result<ShellChild>> ShellChild::start(std::filesystem::path program, std::string command,
                                                      std::filesystem::path dir, int dir_fd) {
  if (command.find('\0') != std::string::npos) co_return fail("the command holds a NUL byte");
  ProcessCommand run;
  run.program = std::move(program);
#ifdef _WIN32
  run.args = {"/C", std::move(command)};
#else
  run.args = {"-c", std::move(command)};
#endif
  run.dir = std::move(dir);
  run.dir_fd = dir_fd;
  run.in = ChildStream::null;
  run.out = ChildStream::pipe;
  run.err = ChildStream::pipe;
  auto child = co_await ChildProcess::spawn(std::move(run));
  if (!child) co_return fail(std::move(child.error().error));
  co_return ShellChild(std::move(*child));
}

Result<std::optional<int>> ShellChild::try_wait() {
  RELAY_TRY(status, child_.try_wait());
  if (!status) return std::optional<int>();
  return std::optional<int>(status->shell_code());
}

asio::awaitable<Result<int>> ShellChild::wait() {
  RELAY_CO_TRY(status, co_await child_.wait());
  co_return status.shell_code();
}

}  // namespace relay::platform
