// Coding-agent transport: lines and bytes per second through StdioAgent::recv
// beside the same bytes piped into `cat >/dev/null`; start-to-first-line
// latency beside a bare fork/exec; peak memory while an agent writes 100 MB in
// 64 KiB lines to an owner slower than the agent.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "load/goals.hpp"
#include "load/peak_memory.hpp"
#include "load/temp_home.hpp"
#include "plugins/filesystem/path_guard.hpp"
#include "plugins/opencode_acp/acp/stdio.hpp"

extern char** environ;

namespace asio = boost::asio;
using namespace relay;
using plugins::opencode_acp::acp::ClientEvent;
using plugins::opencode_acp::acp::StdioAgent;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A file of `count` lines, each `length` bytes before its "\n".
std::filesystem::path write_lines(const std::filesystem::path& dir, std::size_t count, std::size_t length) {
  auto path = dir / fmt::format("lines-{}x{}", count, length);
  std::ofstream out(path, std::ios::binary);
  std::string line(length, 'x');
  line.push_back('\n');
  for (std::size_t i = 0; i < count; ++i) out << line;
  return path;
}

struct Drained {
  std::size_t lines = 0;
  std::size_t bytes = 0;
  double secs = 0;
};

// Runs `program args` as an agent and takes every line; `pause` every `every` lines makes a slow owner.
asio::awaitable<Drained> drain(const plugins::filesystem::ResolvedMountPath& dir, std::string program,
                               std::vector<std::string> args, std::chrono::microseconds pause = {},
                               std::size_t every = 0) {
  StdioAgent agent(config::AgentKind::Opencode, std::move(program), std::move(args), dir);
  Drained d;
  const auto t0 = Clock::now();
  if (!co_await agent.start()) co_return d;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto event = co_await agent.recv();
    const std::string* line = event.line_text();
    if (!line) break;
    ++d.lines;
    d.bytes += line->size() + 1;
    if (every && d.lines % every == 0) {
      timer.expires_after(pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  d.secs = seconds_since(t0);
  co_return d;
}

// `/bin/sh -c script` to its end.
double run_shell(const std::string& script) {
  char sh[] = "/bin/sh", c[] = "-c";
  std::string body = script;
  char* argv[] = {sh, c, body.data(), nullptr};
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
  waitpid(pid, nullptr, 0);
  return seconds_since(t0);
}

// A bare fork/exec of `/bin/echo hi` with its output on a pipe, up to its first line.
double bare_first_line() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  char echo[] = "/bin/echo", hi[] = "hi";
  char* argv[] = {echo, hi, nullptr};
  const auto t0 = Clock::now();
  pid_t pid = 0;
  posix_spawn(&pid, "/bin/echo", &actions, nullptr, argv, environ);
  close(fds[1]);
  char buf[16];
  [[maybe_unused]] auto n = read(fds[0], buf, sizeof buf);
  const double secs = seconds_since(t0);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&actions);
  return secs;
}

asio::awaitable<double> agent_first_line(const plugins::filesystem::ResolvedMountPath& dir) {
  StdioAgent agent(config::AgentKind::Opencode, "/bin/echo", {"hi"}, dir);
  const auto t0 = Clock::now();
  if (!co_await agent.start()) co_return -1;
  auto event = co_await agent.recv();
  const double secs = seconds_since(t0);
  co_await agent.stop();
  co_return event.line_text() ? secs : -1;
}

}  // namespace

int main() {
  auto home = bench::TempHome::create();
  if (!home) return 1;
  std::filesystem::create_directories(home->path() / "mount");
  auto mounts = plugins::filesystem::mounts_from_config({{"work", home->path() / "mount", false}});
  if (!mounts) return 1;
  auto dir = plugins::filesystem::resolve_existing(mounts->front(), "", true);
  if (!dir) return 1;
  asio::io_context io;

  // Peak memory first: the high-water mark only ever rises.
  constexpr std::size_t kBigLine = 64 * 1024 - 1;
  const auto big = write_lines(home->path(), 100'000'000 / (kBigLine + 1), kBigLine);
  const long before = bench::peak_rss_kib();
  auto slow = run(io, drain(*dir, "/bin/cat", {big.string()}, std::chrono::microseconds(2000), 8));
  const long grown_kib = bench::peak_rss_kib() - before;
  std::printf("100 MB in 64 KiB lines to a slow owner: %zu lines in %.2f s, peak memory +%ld KiB (%ld before)\n",
              slow.lines, slow.secs, grown_kib, before);
  bench::record_goal("acp_slow_owner_memory", fmt::format("+{:.1f} MiB", grown_kib / 1024.0), "<= 24 MiB",
                     slow.lines == 1525 && grown_kib <= 24 * 1024);

  struct Shape {
    std::string key;
    std::size_t count, length;
  };
  for (const Shape& shape : {Shape{"acp_lines_100", 1'000'000, 99}, Shape{"acp_lines_64k", 1600, kBigLine}}) {
    const auto file = write_lines(home->path(), shape.count, shape.length);
    run(io, drain(*dir, "/bin/cat", {file.string()}));  // warm the page cache
    auto d = run(io, drain(*dir, "/bin/cat", {file.string()}));
    const double cat_secs = run_shell(fmt::format("cat '{}' | cat >/dev/null", file.string()));
    const double mb = static_cast<double>(d.bytes) / 1e6;
    std::printf("%zu lines of %zu bytes: %.0f klines/s, %.0f MB/s through recv; cat | cat %.0f MB/s; ratio %.2f\n",
                d.lines, shape.length + 1, d.lines / d.secs / 1e3, mb / d.secs, mb / cat_secs, d.secs / cat_secs);
    bench::record_goal(shape.key,
                       fmt::format("{:.2f} x ({:.0f} / {:.0f} MB/s, {:.0f} klines/s)", d.secs / cat_secs, mb / d.secs,
                                   mb / cat_secs, d.lines / d.secs / 1e3),
                       "<= 10 x", d.lines == shape.count && d.secs <= 10 * cat_secs);
  }

  constexpr int kStarts = 100;
  run(io, agent_first_line(*dir));
  double agent_total = 0, bare_total = 0;
  for (int i = 0; i < kStarts; ++i) {
    agent_total += run(io, agent_first_line(*dir));
    bare_total += bare_first_line();
  }
  const double agent_each = agent_total / kStarts, bare_each = bare_total / kStarts;
  std::printf("start to first line: agent %.2f ms, bare fork/exec %.2f ms, ratio %.2f\n", agent_each * 1e3,
              bare_each * 1e3, agent_each / bare_each);
  bench::record_goal("acp_first_line",
                     fmt::format("{:.2f} x ({:.2f} / {:.2f} ms)", agent_each / bare_each, agent_each * 1e3,
                                 bare_each * 1e3),
                     "<= 3 x", agent_each <= 3 * bare_each);
  return 0;
}
