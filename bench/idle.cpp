// An idle `serve`: the CPU time and wake-ups of two relays that nobody calls
// over 10 seconds, one with the broker link off and one logged in to the
// bench broker, which asks for a heartbeat every 5 seconds. Both run at the
// same time, so the case takes 10 seconds in all.
//
// Flags: --idle-seconds=S (default 10); other flags are ignored.

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "load/bench_broker.hpp"
#include "load/goals.hpp"
#include "load/link_settings.hpp"
#include "load/process_stats.hpp"
#include "load/relay_process.hpp"
#include "load/temp_home.hpp"

namespace {

using namespace relay::bench;

constexpr std::uint64_t kHeartbeatMs = 5000;
// Idle means asleep: a little for the scheduler's own accounting, and for the
// relay with the link, a small allowance per heartbeat it sends.
constexpr double kIdleGoalMs = 1.0;
constexpr double kPerHeartbeatMs = 1.0;

int fail_with(const relay::Error& error, const RelayProcess* server = nullptr) {
  std::fprintf(stderr, "Error: %s\n", error.report().c_str());
  if (server) std::fprintf(stderr, "server log:\n%s", server->log_tail().c_str());
  return 1;
}

void print_row(std::string_view name, const ProcessUse& use, long rss_kib, double seconds) {
  std::printf("%-22s CPU %8.3f ms in %.0f s  wake-ups %6llu (%.1f/s)  preempted %4llu  threads %3u  peak %.1f MiB\n",
              std::string(name).c_str(), use.cpu_ms, seconds, static_cast<unsigned long long>(use.wakeups),
              static_cast<double>(use.wakeups) / seconds, static_cast<unsigned long long>(use.preemptions),
              use.threads, static_cast<double>(rss_kib) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--idle-seconds="))
      seconds = std::clamp(std::atof(argv[i] + 15), 1.0, 60.0);
  if (sodium_init() < 0) return 1;

  auto plain_home = TempHome::create();
  auto link_home = TempHome::create();
  if (!plain_home) return fail_with(plain_home.error());
  if (!link_home) return fail_with(link_home.error());
  const IdentityKey identity = new_identity_key();
  auto broker = BenchBroker::start({identity.public_key, kHeartbeatMs});
  if (!broker) return fail_with(broker.error());
  if (auto written = write_link_settings(*link_home, (*broker)->port(), identity); !written)
    return fail_with(written.error());

  auto plain = RelayProcess::start(*plain_home, std::chrono::seconds(15));
  if (!plain) return fail_with(plain.error());
  auto linked = RelayProcess::start(*link_home, std::chrono::seconds(15));
  if (!linked) return fail_with(linked.error());
  if (auto in = (*broker)->wait_logged_in(std::chrono::seconds(20)); !in) return fail_with(in.error(), &*linked);
  // Start-up work (and the readiness checks) settle first.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const auto plain_before = sample_process(plain->pid());
  const auto link_before = sample_process(linked->pid());
  const auto beats_before = (*broker)->heartbeats();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const ProcessUse plain_use = sample_process(plain->pid()) - plain_before;
  const ProcessUse link_use = sample_process(linked->pid()) - link_before;
  const auto beats = (*broker)->heartbeats() - beats_before;

  std::printf("idle serve over %.0f s (heartbeat every %llu ms: %llu received)\n", seconds,
              static_cast<unsigned long long>(kHeartbeatMs), static_cast<unsigned long long>(beats));
  print_row("link off", plain_use, peak_rss_kib_of(plain->pid()), seconds);
  print_row("link up", link_use, peak_rss_kib_of(linked->pid()), seconds);
  if (beats > 0)
    std::printf("link up beyond link off: %.3f ms, %.3f ms per heartbeat\n", link_use.cpu_ms - plain_use.cpu_ms,
                (link_use.cpu_ms - plain_use.cpu_ms) / static_cast<double>(beats));

  const double scale = seconds / 10.0;  // the goals are per 10 s
  record_goal("idle_plain",
              fmt::format("{:.2f} ms CPU, {} wake-ups in {:.0f} s", plain_use.cpu_ms, plain_use.wakeups, seconds),
              fmt::format("<= {:.1f} ms", kIdleGoalMs * scale), plain_use.cpu_ms <= kIdleGoalMs * scale);
  const double link_goal = kIdleGoalMs * scale + kPerHeartbeatMs * static_cast<double>(beats);
  record_goal("idle_link",
              fmt::format("{:.2f} ms CPU, {} wake-ups, {} heartbeats in {:.0f} s", link_use.cpu_ms, link_use.wakeups,
                          beats, seconds),
              fmt::format("<= {:.1f} ms", link_goal), link_use.cpu_ms <= link_goal);
  return 0;
}
