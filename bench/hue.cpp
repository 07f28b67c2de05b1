// Hue requests through the relay: signed GET /api/hue/lights and signed
// PUT /api/hue/lights/L1/state at 1 and 8 in flight over keep-alive
// connections, beside the same bridge requests made directly in this process
// with a fresh HueClient each (the lights read; the light command followed by
// the read-back that the route makes), in the same run. The two roads
// alternate in four slices so both see the same background load; the ratio is
// relay requests per second over direct ones.
//
// The bridge is the bench's own (bench/load/bench_bridge) on 127.0.0.2; its
// CPU share is printed to show that it is not the bottleneck. The relay and
// the direct client reach it only through the test hooks (its port and its
// CA), so this bench measures only in a build with the test hooks (RELAY_TEST_HOOKS); elsewhere it
// says so and records nothing.
// Flags: --seconds=S per measured case (default 2).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "auth/key_store.hpp"
#include "load/bench_bridge.hpp"
#include "load/goals.hpp"
#include "load/load_client.hpp"
#include "load/process_stats.hpp"
#include "load/relay_process.hpp"
#include "load/signer.hpp"
#include "load/temp_home.hpp"
#include "plugins/hue/client.hpp"
#include "plugins/hue/pairing.hpp"
#include "util/ip.hpp"

#ifndef RELAY_TESTING

int main() {
  std::printf("bench_hue needs the Hue test hooks to reach its bridge: build with -DRELAY_TEST_HOOKS=ON (as `make bench` does) to measure it\n");
  return 0;
}

#else

namespace {

using namespace relay;
using namespace relay::bench;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

constexpr unsigned kInFlight[] = {1, 8};
// Relay / direct requests per second: at 1 in flight, and at 8.
constexpr double kGoalOne = 0.85;
constexpr double kGoalMany = 0.5;
constexpr milliseconds kWarmUp{300};
constexpr int kSlices = 4;
constexpr const char* kAppKey = "bench-app-key-0123456789";
constexpr std::string_view kStateBody = R"({"brightness":0.5})";

enum class Case { lights, state };
std::string_view case_name(Case c) { return c == Case::lights ? "GET lights" : "PUT state"; }
std::string_view case_key(Case c) { return c == Case::lights ? "lights" : "state"; }

struct Row {
  std::string road;
  Case what;
  unsigned in_flight;
  LoadResult load{};
  ProcessUse server{};
  double bridge_cpu_ms = 0;
  std::uint64_t handshakes = 0;  // TLS connections the bridge accepted
  std::uint64_t bridge_requests = 0;

  double cpu_us_per_request() const {
    return load.ok ? server.cpu_ms * 1e3 / static_cast<double>(load.ok) : 0;
  }
};

std::size_t budget(double per_second, double seconds) {
  return std::clamp<std::size_t>(static_cast<std::size_t>(per_second * seconds * 2.0), 2000, 400'000);
}

// ---- the direct road: this process's HueClient, one fresh client per request --------

asio::awaitable<bool> direct_once(Case what, const asio::ip::address& ip) {
  const plugins::hue::HueClient client(ip, kAppKey, BenchBridge::bridge_id());
  if (what == Case::lights) co_return (co_await client.get_all_lights()).has_value();
  plugins::hue::SetLightRequest body;
  body.dimming = plugins::hue::Dimming{50.0f};
  auto sent = co_await client.set_light_state("L1", body);
  if (!sent) co_return false;
  co_return (co_await client.get_light("L1")).has_value();
}

struct DirectTally {
  std::mutex mutex;
  LoadResult result;
};

asio::awaitable<void> direct_worker(Case what, asio::ip::address ip, Clock::time_point until, DirectTally* tally) {
  while (Clock::now() < until) {
    const auto start = Clock::now();
    const bool ok = co_await direct_once(what, ip);
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    std::lock_guard lock(tally->mutex);
    if (ok) {
      ++tally->result.ok;
      tally->result.latencies_ns.push_back(static_cast<std::uint32_t>(std::min<long long>(took, 0xffffffff)));
    } else {
      ++tally->result.failed;
    }
  }
}

LoadResult run_direct(Case what, unsigned in_flight, milliseconds duration) {
  const auto ip = util::parse_ip_literal("127.0.0.2").value();
  asio::io_context io(2);
  DirectTally tally;
  const auto start = Clock::now();
  const auto until = start + duration;
  for (unsigned i = 0; i < in_flight; ++i) asio::co_spawn(io, direct_worker(what, ip, until, &tally), asio::detached);
  std::jthread helper([&io] { io.run(); });
  io.run();
  helper = {};
  tally.result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  auto& l = tally.result.latencies_ns;
  tally.result.p50_us = percentile_us(l, 0.5);
  tally.result.p99_us = percentile_us(l, 0.99);
  return std::move(tally.result);
}

// ---- the relay road: signed requests over keep-alive connections -----------------------

std::vector<std::string> relay_requests(Signer& signer, Case what, std::string_view host, std::size_t count) {
  if (what == Case::lights) return signer.sign_gets("/api/hue/lights", host, count);
  return signer.sign_with_body("PUT", "/api/hue/lights/L1/state", kStateBody, host, count);
}

Status run_pair(Signer& signer, const RelayProcess& server, const BenchBridge& bridge, Case what, unsigned in_flight,
                milliseconds measure, Row& relay_row, Row& direct_row, LoadResult& floor) {
  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  RELAY_TRY(client, LoadClient::connect(server.port(), in_flight, std::min(in_flight, 4u)));
  RequestFeed warm = RequestFeed::once_each(relay_requests(signer, what, host, 2000));
  LoadResult relay_warm = client.run(warm, kWarmUp);
  LoadResult direct_warm = run_direct(what, in_flight, kWarmUp);
  relay_row.load.failed += relay_warm.failed;
  direct_row.load.failed += direct_warm.failed;

  const milliseconds slice = measure / kSlices;
  const double slice_seconds = std::chrono::duration<double>(slice).count();
  double rate = relay_warm.per_second();
  for (int k = 0; k < kSlices; ++k) {
    RequestFeed feed = RequestFeed::once_each(relay_requests(signer, what, host, budget(rate, slice_seconds)));
    const ProcessSample before = sample_process(server.pid());
    const double bridge_before = bridge.cpu_ms();
    const std::uint64_t shakes_before = bridge.handshakes(), asked_before = bridge.requests();
    LoadResult r = client.run(feed, slice);
    relay_row.server += sample_process(server.pid()) - before;
    relay_row.bridge_cpu_ms += bridge.cpu_ms() - bridge_before;
    relay_row.handshakes += bridge.handshakes() - shakes_before;
    relay_row.bridge_requests += bridge.requests() - asked_before;
    relay_row.load += r;
    rate = std::max(rate, r.per_second());

    // The relay's own floor: a signed request that reaches no bridge, on the same connections.
    RequestFeed floor_feed = RequestFeed::once_each(signer.sign_gets("/api/status", host, budget(rate * 3, slice_seconds)));
    floor += client.run(floor_feed, slice / 2);

    const double direct_bridge_before = bridge.cpu_ms();
    const std::uint64_t direct_shakes = bridge.handshakes(), direct_asked = bridge.requests();
    direct_row.load += run_direct(what, in_flight, slice);
    direct_row.bridge_cpu_ms += bridge.cpu_ms() - direct_bridge_before;
    direct_row.handshakes += bridge.handshakes() - direct_shakes;
    direct_row.bridge_requests += bridge.requests() - direct_asked;
  }
  return {};
}

milliseconds parse_seconds(int argc, char** argv) {
  milliseconds measure{2000};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--seconds=")) {
      const double seconds = std::clamp(std::atof(argv[i] + 10), 0.1, 20.0);
      measure = milliseconds(static_cast<long>(seconds * 1000));
    } else {
      std::fprintf(stderr, "ignored flag: %s\n", argv[i]);
    }
  }
  return measure;
}

int fail_with(const Error& error, const RelayProcess* server = nullptr) {
  std::fprintf(stderr, "Error: %s\n", error.report().c_str());
  if (server) std::fprintf(stderr, "server log:\n%s", server->log_tail().c_str());
  return 1;
}

asio::awaitable<Status> store_bridge(std::filesystem::path state_db) {
  auto keys = co_await auth::KeyStore::open(std::move(state_db));
  if (!keys) co_return fail(std::move(keys).error());
  const auto now = util::utc_now();
  plugins::hue::StoredBridge record{"bench-bridge-record-1", util::parse_ip_literal("127.0.0.2").value(), kAppKey,
                                    BenchBridge::bridge_id(), now, now};
  auto saved = co_await plugins::hue::HueBridgeStore(keys->pool()).save(std::move(record));
  if (!saved) co_return fail(saved.error().message());
  co_return Status{};
}

}  // namespace

int main(int argc, char** argv) {
  const milliseconds measure = parse_seconds(argc, argv);
  auto home = TempHome::create();
  if (!home) return fail_with(home.error());
  auto bridge = BenchBridge::start(home->path(), kAppKey);
  if (!bridge) return fail_with(bridge.error());
  // Both roads reach the bench bridge through the hooks; the relay child inherits them.
  ::setenv("QUORVANE_RELAY_TEST_EXTRA_CA_FILE", (*bridge)->ca_file().c_str(), 1);
  ::setenv("QUORVANE_RELAY_TEST_HUE_HTTPS_PORT", std::to_string((*bridge)->port()).c_str(), 1);
  ::setenv("no_proxy", "127.0.0.1,127.0.0.2", 1);

  auto signer = Signer::create_bound(home->state_db());
  if (!signer) return fail_with(signer.error());
  {
    asio::io_context io;
    auto stored = asio::co_spawn(io, store_bridge(home->state_db()), asio::use_future);
    io.run();
    if (auto s = stored.get(); !s) return fail_with(s.error());
  }
  auto server = RelayProcess::start(*home, std::chrono::seconds(15));
  if (!server) return fail_with(server.error());

  std::vector<Row> rows;
  std::vector<LoadResult> floors;
  for (Case what : {Case::lights, Case::state}) {
    for (unsigned n : kInFlight) {
      Row relay_row{"relay", what, n}, direct_row{"direct", what, n};
      LoadResult floor;
      if (auto ran = run_pair(*signer, *server, **bridge, what, n, measure, relay_row, direct_row, floor); !ran)
        return fail_with(ran.error(), &*server);
      rows.push_back(std::move(relay_row));
      rows.push_back(std::move(direct_row));
      floors.push_back(std::move(floor));
      std::fprintf(stderr, "  %s, %u in flight done\n", std::string(case_name(what)).c_str(), n);
    }
  }

  std::printf("\n%-7s %-10s %9s %9s %9s %9s %10s %12s %13s %6s\n", "road", "request", "in flight", "req/s", "p50 us",
              "p99 us", "CPU us/req", "bridge core", "TLS conn/req", "errors");
  for (const auto& r : rows) {
    const double share = r.load.seconds > 0 ? r.bridge_cpu_ms / 10 / r.load.seconds : 0;
    const std::string cpu = r.road == "relay" ? fmt::format("{:.1f}", r.cpu_us_per_request()) : "-";
    const double shakes =
        r.bridge_requests ? static_cast<double>(r.handshakes) / static_cast<double>(r.bridge_requests) : 0;
    std::printf("%-7s %-10s %9u %9.0f %9.1f %9.1f %10s %11.0f%% %13.3f %6llu\n", r.road.c_str(),
                std::string(case_name(r.what)).c_str(), r.in_flight, r.load.per_second(), r.load.p50_us,
                r.load.p99_us, cpu.c_str(), share, shakes, static_cast<unsigned long long>(r.load.failed));
  }
  std::printf("\n");
  std::uint64_t failed = 0;
  for (std::size_t i = 0; i + 1 < rows.size(); i += 2) {
    const Row& relay_row = rows[i];
    const Row& direct_row = rows[i + 1];
    const double ratio = direct_row.load.per_second() > 0 ? relay_row.load.per_second() / direct_row.load.per_second() : 0;
    // The best the relay can do: the bridge requests as the direct client makes
    // them, after its own round trip of a signed request.
    const LoadResult& floor = floors[i / 2];
    const double direct_us = direct_row.load.per_second() > 0 ? 1e6 / direct_row.load.per_second() : 0;
    const double floor_us = floor.per_second() > 0 ? 1e6 / floor.per_second() : 0;
    const double ceiling = direct_us > 0 ? direct_us / (direct_us + floor_us) : 0;
    std::printf("%s, %u in flight: relay %.0f req/s, reference direct HueClient %.0f req/s, ratio %.2f; "
                "the relay's signed GET /api/status on the same connections %.0f req/s",
                std::string(case_name(relay_row.what)).c_str(), relay_row.in_flight, relay_row.load.per_second(),
                direct_row.load.per_second(), ratio, floor.per_second());
    if (relay_row.in_flight == 1) std::printf(", so one bridge road after it gives at best %.2f", ceiling);
    std::printf("\n");
    const double goal = relay_row.in_flight == 1 ? kGoalOne : kGoalMany;
    record_goal(fmt::format("hue_{}_{}", case_key(relay_row.what), relay_row.in_flight),
                fmt::format("{:.2f} ({:.0f} / {:.0f} req/s)", ratio, relay_row.load.per_second(),
                            direct_row.load.per_second()),
                fmt::format(">= {:.2f}", goal), ratio >= goal);
    failed += relay_row.load.failed + direct_row.load.failed;
  }
  if (failed > 0) {
    std::fprintf(stderr, "%llu requests failed; server log:\n%s", static_cast<unsigned long long>(failed),
                 server->log_tail().c_str());
    return 1;
  }
  return 0;
}

#endif  // RELAY_TESTING
