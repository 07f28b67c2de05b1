// Starting children: `true` through the signed shell route of a running
// `serve` (client, HTTP and signing included) beside `/bin/sh -c true`
// started directly; a child started in this process through the spawner
// beside posix_spawn + waitpid; the shell plugin's handler in this process
// beside posix_spawn; the spawner of `serve` at rest; and 100 MB of output cut
// at 1 MiB (time and peak memory). The pairs alternate in rounds, so both
// sides see the same machine, and each side's figure is its median.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "auth/key_store.hpp"
#include "config/model.hpp"
#include "load/goals.hpp"
#include "load/load_client.hpp"
#include "load/peak_memory.hpp"
#include "load/process_stats.hpp"
#include "load/relay_process.hpp"
#include "load/signer.hpp"
#include "load/temp_home.hpp"
#include "platform/process.hpp"
#include "platform/spawner.hpp"
#include "plugins/shell/mod.hpp"
#include "state/shared_state.hpp"

extern char** environ;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace relay;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 10;
constexpr int kPerRound = 20;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// `/bin/sh -c true` with posix_spawn and waitpid: the reference of every row.
double direct_true_us() {
  char sh[] = "/bin/sh", c[] = "-c", t[] = "true";
  char* argv[] = {sh, c, t, nullptr};
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return 0;
  waitpid(pid, nullptr, 0);
  return us_since(t0);
}

// The same child through the relay's own core (the spawner), waited for on `io`.
double core_true_us(asio::io_context& io) {
  platform::ProcessCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "true"};
  command.out = command.err = platform::ChildStream::null;
  const auto t0 = Clock::now();
  auto status = run(io, [](platform::ProcessCommand c) -> asio::awaitable<Result<platform::ExitStatus>> {
    auto child = co_await platform::ChildProcess::spawn(std::move(c));
    if (!child) co_return fail(std::move(child.error().error));
    co_return co_await child->wait();
  }(std::move(command)));
  if (!status) return 0;
  return us_since(t0);
}

struct ProcStatus {
  long rss_kib = -1;
  long own_kib = 0;  // pages no other process maps (private clean and dirty)
  long threads = -1;
};

ProcStatus proc_status(pid_t pid) {
  ProcStatus s;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
  }
  std::ifstream rollup(dir + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);)
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
      s.own_kib += std::stol(line.substr(line.find(':') + 1));
  return s;
}

// The child of `relay` named "relay-spawner".
pid_t spawner_of(pid_t relay) {
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(relay) + "/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "relay-spawner") return child;
    }
  }
  return -1;
}

Status write_shell_settings(const bench::TempHome& home) {
  auto c = config::Config::defaults();
  c.audio.enabled = c.hue.enabled = false;
  c.shell.enabled = true;
  fs::create_directories(home.path() / "work");
  c.filesystem.mounts = {{"work", home.path() / "work", false}};
  RELAY_TRY(text, config::to_text(c));
  const auto dir = home.config_home() / "quorvane-relay";
  fs::create_directories(dir);
  std::ofstream(dir / "config.json", std::ios::binary) << text;
  return {};
}

// `true` through the signed route of a running `serve` beside the direct start.
void http_row() {
  auto home = bench::TempHome::create();
  if (!home || !write_shell_settings(*home)) return;
  auto signer = bench::Signer::create_bound(home->state_db());
  if (!signer) return;
  auto server = bench::RelayProcess::start(*home, std::chrono::seconds(15));
  if (!server) {
    std::fprintf(stderr, "serve did not start: %s\n", server.error().message().c_str());
    return;
  }
  auto client = bench::LoadClient::connect(server->port(), 1, 1);
  if (!client) return;
  const std::string host = fmt::format("127.0.0.1:{}", server->port());
  const std::string body = R"({"command": "true"})";
  auto warm = bench::RequestFeed::once_each(signer->sign_with_body("POST", "/api/shell/work/run", body, host, 5));
  client->run(warm, std::chrono::seconds(10));

  std::vector<double> http_us, direct_us;
  std::uint64_t failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto feed = bench::RequestFeed::once_each(
        signer->sign_with_body("POST", "/api/shell/work/run", body, host, kPerRound));
    auto result = client->run(feed, std::chrono::seconds(30));
    failed += result.failed;
    for (auto ns : result.latencies_ns) http_us.push_back(ns / 1e3);
    for (int i = 0; i < kPerRound; ++i) direct_us.push_back(direct_true_us());
  }
  const double http = median(http_us), direct = median(direct_us);
  std::printf("shell `true` through signed POST /api/shell/:mount/run: median %.0f us over %zu runs (%llu failed); "
              "/bin/sh -c true started directly %.0f us; ratio %.2f\n",
              http, http_us.size(), static_cast<unsigned long long>(failed), direct, http / direct);
  bench::record_goal("shell_http_true", fmt::format("{:.2f} x ({:.0f} / {:.0f} us)", http / direct, http, direct),
                     "<= 2 x", failed == 0 && !http_us.empty() && http <= 2 * direct);

  const pid_t spawner = spawner_of(server->pid());
  const ProcStatus rest = proc_status(spawner);
  // Most of what it has resident are pages it shares with serve (it was
  // forked from it): the libraries' relocated data. What it costs is its own.
  std::printf("serve's spawner at rest (pid %d): %ld KiB resident, %ld KiB of them its own, %ld thread(s)\n",
              spawner, rest.rss_kib, rest.own_kib, rest.threads);
  bench::record_goal("spawner_rest",
                     fmt::format("{:.1f} MiB own ({:.1f} MiB resident), {} thread(s)", rest.own_kib / 1024.0,
                                 rest.rss_kib / 1024.0, rest.threads),
                     "1 thread, <= 4 MiB", spawner > 0 && rest.threads == 1 && rest.own_kib <= 4096);
}

}  // namespace

int main() {
  // As `serve` does: the spawner is forked while this process is small.
  platform::start_spawner();

  http_row();

  asio::io_context io;
  {
    std::vector<double> core_us, direct_us;
    core_true_us(io);
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kPerRound; ++i) core_us.push_back(core_true_us(io));
      for (int i = 0; i < kPerRound; ++i) direct_us.push_back(direct_true_us());
    }
    const double core = median(core_us), direct = median(direct_us);
    std::printf("start and wait in process: ChildProcess (through the spawner) %.0f us, posix_spawn + waitpid "
                "%.0f us, ratio %.2f\n",
                core, direct, core / direct);
    bench::record_goal("child_start", fmt::format("{:.2f} x ({:.0f} / {:.0f} us)", core / direct, core, direct),
                       "<= 1.3 x", core <= 1.3 * direct);
  }

  auto home = bench::TempHome::create();
  if (!home) return 1;
  auto store = run(io, auth::KeyStore::open(home->state_db()));
  if (!store) return 1;
  config::Config config;
  config.shell.enabled = true;
  config.filesystem.mounts = {{"work", home->path(), false}};
  auto state = state::SharedState::from_parts(config, {}, std::move(*store));
  plugins::shell::ShellPlugin plugin;
  http::Handler router = plugin.routes(state).build();
  auto call = [&](std::string command) {
    http::Request req;
    req.method = "POST";
    req.target = "/work/run";
    req.headers.add("Content-Type", "application/json");
    req.set_body(json::Value{{"command", command}}.dump());
    return run(io, router(std::move(req)));
  };

  call("true");  // the blocking pool's threads start on first use
  std::vector<double> plugin_us, direct_us;
  const auto own_before = bench::sample_process(0);
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      const auto t0 = Clock::now();
      call("true");
      plugin_us.push_back(us_since(t0));
    }
    for (int i = 0; i < kPerRound; ++i) direct_us.push_back(direct_true_us());
  }
  const auto use = bench::sample_process(0) - own_before;
  const double plugin_each = median(plugin_us), direct_each = median(direct_us);
  std::printf("shell `true` through the plugin's handler in process: %.0f us, /bin/sh -c true %.0f us, ratio %.2f "
              "(this process, both sides: %.0f us CPU and %.1f wake-ups per run)\n",
              plugin_each, direct_each, plugin_each / direct_each, use.cpu_ms * 1e3 / (2 * kRounds * kPerRound),
              static_cast<double>(use.wakeups) / (2 * kRounds * kPerRound));
  bench::record_goal("shell_true",
                     fmt::format("{:.2f} x ({:.0f} / {:.0f} us)", plugin_each / direct_each, plugin_each, direct_each),
                     "<= 2 x", plugin_each <= 2 * direct_each);

  long before = bench::peak_rss_kib();
  const auto t0 = Clock::now();
  auto big = call("head -c 100000000 /dev/zero | tr '\\0' x");
  std::printf("100 MB of output cut at 1 MiB: %.2f s (status %u, %zu body bytes), peak memory %ld KiB (%ld before)\n",
              us_since(t0) / 1e6, big.status, big.body.size(), bench::peak_rss_kib(), before);
  return 0;
}
