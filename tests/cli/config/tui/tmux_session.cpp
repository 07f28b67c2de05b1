#include "cli/config/tui/tmux_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace relay::cli::config::tui::testing {
namespace {

using namespace std::chrono_literals;

// The environment tmux runs with: this one without the variables of an
// enclosing tmux or of the locale, plus LANG=C.UTF-8.
std::vector<std::string> tmux_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("TMUX") || entry.starts_with("LC_") || entry.starts_with("LANG=")) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("LANG=C.UTF-8");
  return env;
}

// Runs a program to its end (bounded) and gives its standard output, or none when it failed.
std::optional<std::string> run(const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  auto env = tmux_environment();
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace

TmuxSession::TmuxSession(const std::filesystem::path& dir, const std::filesystem::path& script, int width,
                         int height)
    : socket_(dir / "tmux.sock"), config_(dir / "tmux.conf") {
  std::ofstream(config_) << "set -s escape-time 0\n"
                            "set -g default-terminal tmux-256color\n"
                            "set -g status off\n"
                            "set -g remain-on-exit on\n";
  const auto started = tmux({"new-session", "-d", "-s", "relay", "-x", std::to_string(width), "-y",
                             std::to_string(height), "sh " + shell_quote(script.string())});
  EXPECT_TRUE(started) << "tmux could not start (is it installed? scripts/bootstrap installs it)";
}

TmuxSession::~TmuxSession() { tmux({"kill-server"}); }

std::optional<std::string> TmuxSession::tmux(const std::vector<std::string>& args) {
  std::vector<std::string> all{"tmux", "-S", socket_.string(), "-f", config_.string()};
  all.insert(all.end(), args.begin(), args.end());
  return run(all);
}

void TmuxSession::send_keys(std::initializer_list<std::string> keys) {
  std::vector<std::string> args{"send-keys", "-t", "relay"};
  args.insert(args.end(), keys.begin(), keys.end());
  EXPECT_TRUE(tmux(args)) << "send-keys failed";
}

std::string TmuxSession::capture() { return tmux({"capture-pane", "-p", "-t", "relay"}).value_or(""); }

bool TmuxSession::wait_for_text(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (capture().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void TmuxSession::resize(const std::string& width, const std::string& height) {
  EXPECT_TRUE(tmux({"resize-window", "-t", "relay", "-x", width, "-y", height})) << "resize-window failed";
}

bool TmuxSession::wait_for_size(const std::string& width, const std::string& height) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (display("#{pane_width}x#{pane_height}") != width + "x" + height) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string TmuxSession::display(const std::string& format) {
  auto out = tmux({"display-message", "-p", "-t", "relay", format}).value_or("");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::optional<std::string> wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    if (in && s.str().find('\n') != std::string::npos) return s.str();
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace relay::cli::config::tui::testing
