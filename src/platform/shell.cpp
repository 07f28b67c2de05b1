#include "platform/shell.hpp"

#include <cerrno>
#include <cstdlib>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace relay::platform {

#ifdef _WIN32

std::filesystem::path system_shell() {
  const char* comspec = std::getenv("COMSPEC");
  if (comspec != nullptr && *comspec != '\0') return std::filesystem::path(comspec);
  return std::filesystem::path("cmd.exe");
}

// Runs are served only where a shell can be put in its own process group.
Result<ShellChild> ShellChild::start(const std::filesystem::path&, std::string_view, const std::filesystem::path&) {
  return fail("running commands is not supported on this platform");
}
ShellChild::ShellChild(ShellChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_(std::exchange(other.out_, -1)), err_(std::exchange(other.err_, -1)) {}
ShellChild::~ShellChild() = default;
int ShellChild::take_stdout() { return std::exchange(out_, -1); }
int ShellChild::take_stderr() { return std::exchange(err_, -1); }
Result<std::optional<int>> ShellChild::try_wait() { return fail("no process"); }
void ShellChild::kill_group() {}

#else

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes the errno of a failed step to the report pipe and ends the child;
// only async-signal-safe calls, as the parent may have other threads.
[[noreturn]] void child_failed(int report) {
  int err = errno;
  [[maybe_unused]] auto n = ::write(report, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

std::filesystem::path system_shell() { return std::filesystem::path("/bin/sh"); }

Result<ShellChild> ShellChild::start(const std::filesystem::path& program, std::string_view command,
                                     const std::filesystem::path& dir) {
  if (command.find('\0') != std::string_view::npos) return fail("the command holds a NUL byte");
  std::string program_text = program.string();
  std::string command_text(command);
  std::string dir_text = dir.string();
  char dash_c[] = "-c";
  char* argv[] = {program_text.data(), dash_c, command_text.data(), nullptr};

  int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {out, err, report}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    auto e = Error::last_os_error();
    close_all();
    return fail(std::move(e));
  }
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) {
    auto e = Error::last_os_error();
    close_all();
    return fail(std::move(e));
  }

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(dir_text.c_str()) != 0) child_failed(report[1]);
    if (::dup2(null_fd, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) child_failed(report[1]);
    ::execv(program_text.c_str(), argv);
    child_failed(report[1]);
  }
  int fork_errno = errno;
  ::close(null_fd);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(report[1]);
  if (pid < 0) {
    close_all();
    return fail(Error::from_errno(fork_errno));
  }
  // Set here too, so the group exists before the parent may need to kill it.
  ::setpgid(pid, pid);

  ShellChild child;
  child.pid_ = pid;
  child.out_ = std::exchange(out[0], -1);
  child.err_ = std::exchange(err[0], -1);

  // The report pipe closes at exec; a number on it means the child never ran the shell.
  int child_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close_fd(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.pid_ = -1;
    return fail(Error::from_errno(child_errno));
  }
  return child;
}

ShellChild::ShellChild(ShellChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_(std::exchange(other.out_, -1)), err_(std::exchange(other.err_, -1)) {}

ShellChild::~ShellChild() {
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0) {
    kill_group();
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
    }
  }
}

int ShellChild::take_stdout() { return std::exchange(out_, -1); }
int ShellChild::take_stderr() { return std::exchange(err_, -1); }

Result<std::optional<int>> ShellChild::try_wait() {
  if (pid_ <= 0) return fail("the shell was already reaped");
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(Error::last_os_error());
  if (r == 0) return std::optional<int>();
  pid_ = -1;
  if (WIFSIGNALED(status)) return std::optional<int>(128 + WTERMSIG(status));
  return std::optional<int>(WEXITSTATUS(status));
}

void ShellChild::kill_group() {
  if (pid_ > 0) ::killpg(static_cast<pid_t>(pid_), SIGKILL);
}

#endif

}  // namespace relay::platform
