// The child-process core, with real programs.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/process_groups.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace relay::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ProcessCommand shell(std::string script, std::vector<std::string> more = {}) {
  ProcessCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.args.insert(c.args.end(), more.begin(), more.end());
  return c;
}

// Everything until end of stream; closes `fd`.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// One line of `fd`, waiting at most `limit`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto until = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

struct Finished {
  std::string out;
  std::string err;
  ExitStatus status;
};

// Runs `command` to its end; `input` goes to a piped standard input.
Finished run(const ProcessCommand& command, std::string input = "") {
  auto child = testing::run_sync(ChildProcess::spawn(command));
  if (!child) throw std::runtime_error(child.error().error.message());
  if (int in = child->take_stdin(); in != kNoPipe) {
    EXPECT_EQ(::write(in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in);
  }
  Finished f;
  if (int out = child->take_stdout(); out != kNoPipe) f.out = read_all(out);
  if (int err = child->take_stderr(); err != kNoPipe) f.err = read_all(err);
  auto status = testing::run_sync(child->wait());
  if (!status) throw std::runtime_error(status.error().message());
  f.status = *status;
  return f;
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST(ChildProcess, ArgumentsStreamsDirectoryAndHowItEnded) {
  testing::TempDir dir;
  testing::TempDir other;
  const int other_fd = ::open(other.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other_fd, 0);
  struct Case {
    std::string name;
    ProcessCommand command;
    std::string input;
    std::string out, err;
    std::optional<int> code, signal;
  };
  auto with = [](ProcessCommand c, auto change) {
    change(c);
    return c;
  };
  const Case cases[] = {
      {"arguments are passed exactly", shell("printf '%s|' \"$@\"", {"zero", "a b", "", "c'd", "*"}), "",
       "a b||c'd|*|", "", 0, std::nullopt},
      {"both outputs", shell("echo out; echo err >&2; exit 3"), "", "out\n", "err\n", 3, std::nullopt},
      {"null input", shell("cat; echo done"), "", "done\n", "", 0, std::nullopt},
      {"piped input", with(shell("cat"), [](auto& c) { c.in = ChildStream::pipe; }), "fed\n", "fed\n", "", 0,
       std::nullopt},
      {"null output", with(shell("echo gone; echo kept >&2"), [](auto& c) { c.out = ChildStream::null; }), "", "",
       "kept\n", 0, std::nullopt},
      {"working directory", with(shell("pwd"), [&](auto& c) { c.dir = dir.path(); }), "",
       std::filesystem::canonical(dir.path()).string() + "\n", "", 0, std::nullopt},
      {"working directory by descriptor",
       with(shell("pwd"),
            [&](auto& c) {
              c.dir = dir.path();
              c.dir_fd = other_fd;
            }),
       "", std::filesystem::canonical(other.path()).string() + "\n", "", 0, std::nullopt},
      {"ended by a signal", shell("kill -9 $$"), "", "", "", std::nullopt, 9},
      // The test ignores SIGUSR1 and blocks SIGUSR2 (below): neither reaches the child.
      {"ignored signals are reset", shell("kill -USR1 $$; echo survived"), "", "", "", std::nullopt, SIGUSR1},
      {"blocked signals are unblocked", shell("kill -USR2 $$; echo survived"), "", "", "", std::nullopt, SIGUSR2},
  };
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, &previous);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);
  for (const auto& c : cases) {
    auto f = run(c.command, c.input);
    EXPECT_EQ(f.out, c.out) << c.name;
    EXPECT_EQ(f.err, c.err) << c.name;
    EXPECT_EQ(f.status.code, c.code) << c.name;
    EXPECT_EQ(f.status.signal, c.signal) << c.name;
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &previous, nullptr);
  ::close(other_fd);
  EXPECT_EQ((ExitStatus{std::nullopt, 9}).shell_code(), 137);
  EXPECT_EQ((ExitStatus{4, std::nullopt}).shell_code(), 4);
}

TEST(ChildProcess, SeesOnlyItsStandardStreams) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);  // not close-on-exec: only the child's own cleanup keeps it out
  auto f = run(shell("ls /proc/$$/fd; readlink /proc/$$/fd/0"));
  ::close(leaky[0]);
  ::close(leaky[1]);
  EXPECT_EQ(f.out, "0\n1\n2\n/dev/null\n");
  EXPECT_EQ(f.status.code, 0);
}

TEST(ChildProcess, StartFailuresNameTheirStep) {
  testing::TempDir dir;
  std::ofstream(dir / "plain") << "echo hi\n";
  std::ofstream(dir / "script") << "#!/nonexistent/interpreter\n";
  ::chmod((dir / "script").c_str(), 0755);
  struct Case {
    std::string name;
    ProcessCommand command;
    SpawnStage stage;
    int os_error;
  };
  auto at = [](std::filesystem::path program, std::filesystem::path in_dir = {}) {
    ProcessCommand c;
    c.program = std::move(program);
    c.dir = std::move(in_dir);
    return c;
  };
  const Case cases[] = {
      {"missing program", at(dir / "missing"), SpawnStage::exec, ENOENT},
      {"not executable", at(dir / "plain"), SpawnStage::exec, EACCES},
      {"missing interpreter", at(dir / "script"), SpawnStage::exec, ENOENT},
      {"missing directory", at("/bin/true", dir / "nowhere"), SpawnStage::chdir, ENOENT},
      {"directory is a file", at("/bin/true", dir / "plain"), SpawnStage::chdir, ENOTDIR},
      {"NUL in an argument", shell(std::string("echo a\0b", 8)), SpawnStage::setup, 0},
  };
  for (const auto& c : cases) {
    auto child = testing::run_sync(ChildProcess::spawn(c.command));
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().stage, c.stage) << c.name;
    EXPECT_EQ(child.error().error.os_code(), c.os_error) << c.name << ": " << child.error().error.message();
  }
  auto missing = testing::run_sync(ChildProcess::spawn(at(dir / "missing")));
  EXPECT_EQ(missing.error().error.message(), "No such file or directory (os error 2)");
}

TEST(LocateProgram, SearchesAbsolutePathEntriesAndTakesPathsFromTheRelaysDirectory) {
  testing::TempDir dir;
  const auto make = [&](const std::filesystem::path& file, bool executable) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n";
    ::chmod(file.c_str(), executable ? 0755 : 0644);
  };
  make(dir / "plain" / "tool", false);
  make(dir / "exec" / "tool", true);
  make(dir / "rel" / "tool", true);
  std::filesystem::create_directories(dir / "empty");
  std::filesystem::create_directories(dir / "dir" / "tool");
  const std::string plain = (dir / "plain").string(), exec = (dir / "exec").string(),
                    empty = (dir / "empty").string(), folder = (dir / "dir").string();
  struct Case {
    std::string name;
    std::optional<std::string> path;  // PATH; none: unset
    std::string command;
    std::optional<std::filesystem::path> found;
    LocateFailure failure = LocateFailure::not_found;
    int os_error = ENOENT;
  };
  const Case cases[] = {
      {"the first executable file wins", empty + ":" + plain + ":" + exec, "tool", dir / "exec" / "tool"},
      {"empty and relative entries are skipped", "::rel:" + empty + ":", "tool", std::nullopt},
      {"only a file that cannot run", plain, "tool", std::nullopt, LocateFailure::not_startable, EACCES},
      {"only a folder of that name", folder, "tool", std::nullopt, LocateFailure::not_startable, EACCES},
      {"nothing of that name", empty, "tool", std::nullopt},
      {"no PATH", std::nullopt, "tool", std::nullopt},
      {"an empty name", exec, "", std::nullopt},
      {"an absolute path, PATH not looked at", empty, (dir / "exec" / "tool").string(), dir / "exec" / "tool"},
      {"a relative path from the relay's directory", empty, "rel/tool", dir / "rel" / "tool"},
      {"a missing path", exec, "rel/none", std::nullopt},
      {"a name holding a NUL byte", exec, std::string("to\0ol", 5), std::nullopt, LocateFailure::not_startable, EINVAL},
  };
  const char* saved = ::getenv("PATH");
  const std::string saved_path = saved ? saved : "";
  const auto saved_dir = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const auto& c : cases) {
    if (c.path) ::setenv("PATH", c.path->c_str(), 1);
    else ::unsetenv("PATH");
    auto located = locate_program(c.command);
    if (c.found) {
      EXPECT_EQ(located, std::filesystem::path(*c.found)) << c.name;
    } else {
      ASSERT_FALSE(located) << c.name << ": " << located->string();
      EXPECT_EQ(located.error().failure, c.failure) << c.name;
      EXPECT_EQ(located.error().error.os_code(), c.os_error) << c.name;
    }
  }
  std::filesystem::current_path(saved_dir);
  if (saved) ::setenv("PATH", saved_path.c_str(), 1);
}

TEST(ChildProcess, TheEndIsSeenFromTheProcessNotFromItsPipes) {
  // A background process keeps both pipes open after the shell has exited.
  auto child = testing::run_sync(ChildProcess::spawn(shell("sleep 30 & exit 4")));
  ASSERT_TRUE(child) << child.error().error.message();
  const auto started = Clock::now();
  auto ended = testing::run_sync(child->wait_ended_until(started + 20s));
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_TRUE(*ended);
  EXPECT_LT(Clock::now() - started, 10s);
  // Not reaped yet: the rest of its group is still reachable by the group's id.
  EXPECT_FALSE(testing::group_gone(static_cast<pid_t>(child->pid())));
  child->kill_group();
  auto status = child->try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 4);
  EXPECT_TRUE(testing::group_gone_soon(static_cast<pid_t>(child->pid())));
  EXPECT_FALSE(child->try_wait());  // already reaped
}

TEST(ChildProcess, DeadlineThenGroupKill) {
  auto child = testing::run_sync(ChildProcess::spawn(shell("sleep 30 & sleep 30")));
  ASSERT_TRUE(child);
  auto ended = testing::run_sync(child->wait_ended_until(Clock::now() + 200ms));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  child->kill_group();
  auto status = testing::run_sync(child->wait());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(testing::group_gone_soon(static_cast<pid_t>(child->pid())));
}

TEST(ChildProcess, DroppingAnUnreapedChildKillsItsGroup) {
  pid_t pgid = -1;
  {
    auto child = testing::run_sync(ChildProcess::spawn(shell("sleep 30 & sleep 30")));
    ASSERT_TRUE(child);
    pgid = static_cast<pid_t>(child->pid());
    EXPECT_EQ(::getpgid(pgid), pgid);  // a group of its own
  }
  EXPECT_TRUE(testing::group_gone_soon(pgid));
}

// The parent-death signal follows the thread that forked: a child asked for
// by a thread that ends must outlive that thread and still carry the signal.
TEST(ChildProcess, KillWithRelayOutlivesTheThreadThatStartedIt) {
  const std::string report_pdeathsig =
      "import ctypes, time\n"
      "v = ctypes.c_int()\n"
      "ctypes.CDLL(None).prctl(2, ctypes.byref(v))\n"  // PR_GET_PDEATHSIG
      "print(v.value, flush=True)\n"
      "time.sleep(30)\n";
  for (bool with_relay : {true, false}) {
    std::optional<ChildProcess> child;
    std::thread starter([&] {
      ProcessCommand c;
      c.program = "/usr/bin/python3";
      c.args = {"-c", report_pdeathsig};
      c.kill_with_relay = with_relay;
      auto started = testing::run_sync(ChildProcess::spawn(c));
      if (started) child.emplace(std::move(*started));
    });
    starter.join();
    ASSERT_TRUE(child);
    int out = child->take_stdout();
    auto line = read_line(out, 20s);
    ::close(out);
    ASSERT_TRUE(line) << with_relay;
    EXPECT_EQ(*line, with_relay ? "9" : "0");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(alive(static_cast<pid_t>(child->pid()))) << with_relay;
  }
}

}  // namespace
}  // namespace relay::platform
