// Shell runs: the cost of running `true` through the plugin beside
// `/bin/sh -c true` started directly, and 100 MB of output cut at 1 MiB
// (time and peak memory).
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "auth/key_store.hpp"
#include "load/goals.hpp"
#include "load/peak_memory.hpp"
#include "load/process_stats.hpp"
#include "load/temp_home.hpp"
#include "plugins/shell/mod.hpp"
#include "state/shared_state.hpp"

extern char** environ;

namespace asio = boost::asio;
using namespace relay;

namespace {

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}


double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  auto home = bench::TempHome::create();
  if (!home) return 1;
  asio::io_context io;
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

  constexpr int kRuns = 200;
  call("true");  // the blocking pool's threads start on first use
  auto own_before = bench::sample_process(0);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) call("true");
  double plugin_each = seconds_since(t0) / kRuns;
  const auto plugin_use = bench::sample_process(0) - own_before;

  own_before = bench::sample_process(0);
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) {
    char sh[] = "/bin/sh", c[] = "-c", t[] = "true";
    char* argv[] = {sh, c, t, nullptr};
    pid_t pid = 0;
    posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ);
    waitpid(pid, nullptr, 0);
  }
  double direct_each = seconds_since(t0) / kRuns;
  const auto direct_use = bench::sample_process(0) - own_before;
  std::printf("shell `true`: plugin %.2f ms per run, reference /bin/sh -c true %.2f ms, ratio %.2f\n",
              plugin_each * 1e3, direct_each * 1e3, plugin_each / direct_each);
  std::printf("  per run in this process: plugin %.0f us CPU, %.1f wake-ups; posix_spawn + waitpid %.0f us CPU, "
              "%.1f wake-ups\n",
              plugin_use.cpu_ms * 1e3 / kRuns, static_cast<double>(plugin_use.wakeups) / kRuns,
              direct_use.cpu_ms * 1e3 / kRuns, static_cast<double>(direct_use.wakeups) / kRuns);
  bench::record_goal("shell_true",
                     fmt::format("{:.2f} x ({:.2f} / {:.2f} ms)", plugin_each / direct_each, plugin_each * 1e3,
                                 direct_each * 1e3),
                     "<= 2 x", plugin_each <= 2 * direct_each);

  long before = bench::peak_rss_kib();
  t0 = std::chrono::steady_clock::now();
  auto big = call("head -c 100000000 /dev/zero | tr '\\0' x");
  double big_secs = seconds_since(t0);
  std::printf("100 MB of output cut at 1 MiB: %.2f s (status %u, %zu body bytes), peak memory %ld KiB (%ld before)\n",
              big_secs, big.status, big.body.size(), bench::peak_rss_kib(), before);
  return 0;
}
