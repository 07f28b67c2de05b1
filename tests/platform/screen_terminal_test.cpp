// The process's terminal through ncurses, on a pseudo-terminal: this test
// binary starts itself as the child that owns the screen (the child test below
// runs only then), and the parent plays the terminal, typing bytes into the
// master side and reading what the child draws.
#include "platform/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern char** environ;

namespace relay::platform {
namespace {

using namespace std::chrono_literals;
constexpr const char* kChildVariable = "QUORVANE_RELAY_TEST_TERMINAL_CHILD";

std::string describe(const TerminalEvent& event) {
  if (std::holds_alternative<ResizeEvent>(event)) return "resize";
  const auto& k = std::get<KeyEvent>(event);
  return fmt::format("key {} U+{:X} F{}{}{}{}", static_cast<int>(k.code), static_cast<std::uint32_t>(k.ch), k.f,
                     k.mods.shift ? " shift" : "", k.mods.ctrl ? " ctrl" : "", k.mods.alt ? " alt" : "");
}

void report(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Ends the process through std::terminate, as an exception leaving a noexcept function does.
void throw_through_noexcept() noexcept(false) { throw std::runtime_error("escaped"); }
void (*volatile g_throw)() = throw_through_noexcept;
[[maybe_unused]] void fault() noexcept { g_throw(); }

// The child: opens the screen, shows READY, then does what the parent asked.
TEST(ScreenTerminalChild, Run) {
  const char* action = std::getenv(kChildVariable);
  if (action == nullptr) GTEST_SKIP() << "runs only as the child of the ScreenTerminal tests";
  const rlimit no_core{0, 0};  // an abort must leave no core file behind
  setrlimit(RLIMIT_CORE, &no_core);
  auto terminal = ScreenTerminal::open();
  if (!terminal) {
    report("error " + terminal.error().report());
    std::_Exit(3);
  }
  CellGrid grid((*terminal)->size());
  const std::u32string ready = U"READY";
  for (std::size_t i = 0; i < ready.size() && i < grid.size().width; ++i) grid.at(static_cast<std::uint16_t>(i), 0).ch = ready[i];
  if (auto drawn = (*terminal)->draw(grid); !drawn) report("error " + drawn.error().message());
  if (std::string_view(action) == "terminate") fault();
  for (;;) {
    auto event = (*terminal)->read_event();
    if (!event) {
      report("error " + event.error().joined());
      break;
    }
    report("event " + describe(*event));
    if (*event == TerminalEvent(KeyEvent::character(U'c', Modifiers{.ctrl = true}))) break;
  }
  auto restored = (*terminal)->restore();
  report(restored ? "restored" : "error " + restored.error().message());
  std::fflush(stdout);
  std::_Exit(0);
}

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The parent's side: the pseudo-terminal's master, the child's error stream.
class ScreenChild {
 public:
  explicit ScreenChild(const std::string& action) {
    winsize size{};
    size.ws_row = 10;
    size.ws_col = 40;
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    tcgetattr(slave_, &initial_);
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    err_ = err[0];

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("TERM=") || entry.starts_with("LC_") || entry.starts_with("LANG=")) continue;
      env.emplace_back(entry);
    }
    env.push_back("TERM=xterm");
    env.push_back("LANG=C.UTF-8");
    env.push_back(std::string(kChildVariable) + "=" + action);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=ScreenTerminalChild.Run", color = "--gtest_color=no";
    char* argv[] = {self.data(), filter.data(), color.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave_, 0);
    posix_spawn_file_actions_adddup2(&actions, slave_, 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const int spawned = posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    if (spawned != 0) throw std::runtime_error("posix_spawn failed");
  }

  ~ScreenChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, slave_, err_}) {
      if (fd >= 0) close(fd);
    }
  }

  // Reads what the child drew until `text` has appeared (bounded).
  bool wait_for_screen(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (screen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !drain_screen(100)) return false;
    }
    return true;
  }

  // The next line of the child's error stream, or "" after a bounded wait.
  std::string next_line() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      if (auto nl = lines_.find('\n'); nl != std::string::npos) {
        std::string line = lines_.substr(0, nl);
        lines_.erase(0, nl + 1);
        if (line.starts_with("event ") || line.starts_with("error ") || line == "restored") return line;
        continue;  // something else the child wrote (a sanitizer note)
      }
      if (std::chrono::steady_clock::now() > deadline) return "";
      drain_screen(0);
      pollfd p{err_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[512];
        const ssize_t n = read(err_, buf, sizeof buf);
        if (n <= 0) return "";
        lines_.append(buf, static_cast<std::size_t>(n));
      }
    }
  }

  void type(std::string_view bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

  void kill_with(int sig) { kill(pid_, sig); }

  void hang_up() {
    close(master_);
    master_ = -1;
  }

  // Waits for the child to end (bounded); its wait status.
  int wait() {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the child did not end";
        return -1;
      }
      drain_screen(20);
    }
    pid_ = -1;
    drain_screen(0);
    return status;
  }

  bool modes_restored() const {
    termios now{};
    tcgetattr(slave_, &now);
    return same_modes(now, initial_);
  }
  bool modes_raw() const {
    termios now{};
    tcgetattr(slave_, &now);
    return (now.c_lflag & (ICANON | ECHO | ISIG)) == 0;
  }

  // What the child wrote to the screen after READY was drawn.
  std::string screen_after_ready() const {
    const auto at = screen_.find("READY");
    return at == std::string::npos ? "" : screen_.substr(at);
  }

 private:
  // Reads what is waiting on the master; false when it has closed.
  bool drain_screen(int timeout_ms) {
    if (master_ < 0) return false;
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return true;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1, slave_ = -1, err_ = -1;
  termios initial_{};
  std::string screen_, lines_;
};

constexpr const char* kLeaveAlternateScreen = "\x1b[?1049l";
constexpr const char* kShowCursor = "\x1b[?25h";

std::string event_line(KeyEvent key) { return "event " + describe(key); }

TEST(ScreenTerminal, DecodesWhatTheTerminalSendsAndRestoresOnLeaving) {
  ScreenChild child("events");
  ASSERT_TRUE(child.wait_for_screen("READY"));
  EXPECT_TRUE(child.modes_raw());
  using K = KeyCode;
  struct Case {
    std::string bytes;
    KeyEvent want;
  };
  const Case cases[] = {
      {"\x1bOA", KeyEvent::key(K::Up)},
      {"\x1b", KeyEvent::key(K::Esc)},  // alone: Esc once the escape delay has passed
      {"\x1bx", KeyEvent::character(U'x', Modifiers{.alt = true})},
      {"\x1b[Z", KeyEvent::key(K::BackTab, Modifiers{.shift = true})},
      {"\x1b[3~", KeyEvent::key(K::Delete)},
      {"\x1bOP", KeyEvent::function(1)},
      {"\x7f", KeyEvent::key(K::Backspace)},
      {"\r", KeyEvent::key(K::Enter)},
      {"\t", KeyEvent::key(K::Tab)},
      {"\x1c\x1f" "z", KeyEvent::character(U'z')},  // the control codes before it report nothing
      {"\xC3\xA9", KeyEvent::character(U'\u00E9')},
      {"\x13", KeyEvent::character(U's', Modifiers{.ctrl = true})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    child.type(c.bytes);
    EXPECT_EQ(child.next_line(), event_line(c.want));
  }
  child.type("\x03");
  EXPECT_EQ(child.next_line(), event_line(KeyEvent::character(U'c', Modifiers{.ctrl = true})));
  EXPECT_EQ(child.next_line(), "restored");
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(child.modes_restored());
  const std::string after = child.screen_after_ready();
  EXPECT_NE(after.find(kLeaveAlternateScreen), std::string::npos);
  EXPECT_NE(after.find(kShowCursor), std::string::npos);
}

TEST(ScreenTerminal, AHangUpIsAReadFailure) {
  ScreenChild child("events");
  ASSERT_TRUE(child.wait_for_screen("READY"));
  child.hang_up();
  // The reason depends on what the system reports first (EIO or a hang-up); the end does not.
  EXPECT_TRUE(child.next_line().starts_with("error failed to read from the terminal: "));
  child.next_line();  // restoring a hung-up terminal may fail; it must not hang
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ScreenTerminal, FaultsRestoreTheTerminal) {
  struct Case {
    const char* action;
    int signal;  // sent by the test; 0: the child fails by itself
    int dies_by;
  };
  const Case cases[] = {
      {"events", SIGTERM, SIGTERM},
      {"events", SIGHUP, SIGHUP},
      {"events", SIGINT, SIGINT},
      {"terminate", 0, SIGABRT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.action, c.signal));
    ScreenChild child(c.action);
    ASSERT_TRUE(child.wait_for_screen("READY"));
    if (c.signal != 0) {
      EXPECT_TRUE(child.modes_raw());
      child.kill_with(c.signal);
    }
    const int status = child.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.dies_by) << status;
    EXPECT_TRUE(child.modes_restored());
    const std::string after = child.screen_after_ready();
    EXPECT_NE(after.find(kLeaveAlternateScreen), std::string::npos);
    EXPECT_NE(after.find(kShowCursor), std::string::npos);
  }
}

}  // namespace
}  // namespace relay::platform
