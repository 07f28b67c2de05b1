// Broker requests through the link: round trips per second of signed
// GET /api/status sent by a broker over the relay's WebSocket session, at 1
// and 16 requests in flight, beside the same signed requests over direct HTTP
// keep-alive connections to the same server in the same run (the two roads
// alternate in four slices, so both see the same background load).
//
// The broker is the bench's own (bench/load/bench_broker), in this process on
// a thread of its own, with every request signed before the load starts; its
// CPU time is printed beside the rate to show that it is not the bottleneck.
// Flags: --seconds=S per measured case (default 2), --in-flight=N to run one
// count only, --road=link or --road=direct to load one
// road alone (both for profilers; no goal is recorded then).

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "load/bench_broker.hpp"
#include "load/goals.hpp"
#include "load/link_settings.hpp"
#include "load/load_client.hpp"
#include "load/process_stats.hpp"
#include "load/relay_process.hpp"
#include "load/signer.hpp"
#include "load/temp_home.hpp"

namespace {

using namespace relay::bench;
using std::chrono::milliseconds;

constexpr unsigned kInFlight[] = {1, 16};
constexpr double kGoals[] = {0.95, 1.0};  // broker/direct, by in-flight count above
constexpr milliseconds kWarmUp{300};
constexpr int kSlices = 4;  // each case's time, split in slices alternating with the other road
constexpr std::size_t kMaxSigned = 500'000;

struct Row {
  std::string path;
  unsigned in_flight;
  double per_second = 0;
  double p50_us = 0, p99_us = 0;
  std::uint64_t ok = 0, failed = 0;
  ProcessUse server{};
  long peak_rss_kib = -1;
  double broker_cpu_ms = -1;  // the broker's thread, for the link rows
  double seconds = 0;

  double cpu_us_per_request() const { return ok ? server.cpu_ms * 1e3 / static_cast<double>(ok) : 0; }
  double wakeups_per_request() const { return ok ? static_cast<double>(server.wakeups) / static_cast<double>(ok) : 0; }
};

std::size_t budget(double per_second, double seconds) {
  return std::clamp<std::size_t>(static_cast<std::size_t>(per_second * seconds * 2.0), 5000, kMaxSigned);
}

struct Options {
  milliseconds measure{2000};
  std::vector<unsigned> in_flight{std::begin(kInFlight), std::end(kInFlight)};
  bool link = true, direct = true;  // the roads loaded
};

// The use of the server around one measured run, added to `row`.
template <class Run>
auto measured(const RelayProcess& server, Row& row, Run run) {
  reset_peak_rss(server.pid());
  const ProcessSample before = sample_process(server.pid());
  auto result = run();
  row.server += sample_process(server.pid()) - before;
  row.peak_rss_kib = std::max(row.peak_rss_kib, peak_rss_kib_of(server.pid()));
  return result;
}

// The broker link and direct HTTP at `in_flight`, in alternating slices so
// that both see the same background load on a shared machine.
relay::Status run_pair(BenchBroker& broker, Signer& signer, const RelayProcess& server, unsigned in_flight,
                       milliseconds measure, const Options& roads, Row& link, Row& direct) {
  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  RELAY_TRY(client, LoadClient::connect(server.port(), in_flight, std::min(in_flight, 4u)));
  RELAY_TRY(link_warm, broker.run_load(BenchBroker::signed_requests(signer, "/api/status", 4000), in_flight, kWarmUp));
  RequestFeed warm = RequestFeed::once_each(signer.sign_gets("/api/status", host, 4000));
  LoadResult direct_warm = client.run(warm, kWarmUp);
  link.failed += link_warm.failed;
  direct.failed += direct_warm.failed;

  const milliseconds slice = measure / kSlices;
  const double slice_seconds = std::chrono::duration<double>(slice).count();
  BrokerLoadResult link_all;
  LoadResult direct_all;
  double link_rate = link_warm.per_second(), direct_rate = direct_warm.per_second();
  for (int k = 0; k < kSlices; ++k) {
    if (roads.link) {
      auto requests = BenchBroker::signed_requests(signer, "/api/status", budget(link_rate, slice_seconds));
      RELAY_TRY(l, measured(server, link, [&] { return broker.run_load(std::move(requests), in_flight, slice); }));
      link_all += l;
      link_rate = std::max(link_rate, l.per_second());
    }
    if (!roads.direct) continue;
    RequestFeed feed = RequestFeed::once_each(signer.sign_gets("/api/status", host, budget(direct_rate, slice_seconds)));
    LoadResult d = measured(server, direct, [&] { return client.run(feed, slice); });
    direct_all += d;
    direct_rate = std::max(direct_rate, d.per_second());
  }
  link.per_second = link_all.per_second();
  link.p50_us = link_all.p50_us;
  link.p99_us = link_all.p99_us;
  link.ok = link_all.ok;
  link.failed += link_all.failed;
  link.broker_cpu_ms = link_all.broker_cpu_ms;
  link.seconds = link_all.seconds;
  direct.per_second = direct_all.per_second();
  direct.p50_us = direct_all.p50_us;
  direct.p99_us = direct_all.p99_us;
  direct.ok = direct_all.ok;
  direct.failed += direct_all.failed;
  direct.seconds = direct_all.seconds;
  return {};
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--seconds=")) {
      double seconds = std::clamp(std::atof(argv[i] + 10), 0.1, 60.0);
      options.measure = milliseconds(static_cast<long>(seconds * 1000));
    } else if (arg.starts_with("--in-flight=")) {
      options.in_flight = {static_cast<unsigned>(std::clamp(std::atoi(argv[i] + 12), 1, 256))};
    } else if (arg == "--road=link" || arg == "--road=direct") {
      options.link = arg == "--road=link";
      options.direct = !options.link;
    } else {
      std::fprintf(stderr, "ignored flag: %s\n", argv[i]);
    }
  }
  return options;
}

// The goal of a row, by its in-flight count (none for counts without one).
std::optional<double> goal_for(unsigned in_flight) {
  for (std::size_t i = 0; i < std::size(kInFlight); ++i)
    if (kInFlight[i] == in_flight) return kGoals[i];
  return std::nullopt;
}

int fail_with(const relay::Error& error, const RelayProcess* server = nullptr) {
  std::fprintf(stderr, "Error: %s\n", error.report().c_str());
  if (server) std::fprintf(stderr, "server log:\n%s", server->log_tail().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const milliseconds measure = options.measure;
  if (sodium_init() < 0) {
    std::fprintf(stderr, "libsodium did not initialise\n");
    return 1;
  }
  auto home = TempHome::create();
  if (!home) return fail_with(home.error());

  const IdentityKey identity = new_identity_key();
  auto broker = BenchBroker::start({identity.public_key});
  if (!broker) return fail_with(broker.error());
  if (auto written = write_link_settings(*home, (*broker)->port(), identity); !written)
    return fail_with(written.error());
  // The broker signs as a workspace caller, with the same key as the direct client.
  auto signer = Signer::create_bound(home->state_db());
  if (!signer) return fail_with(signer.error());

  auto server = RelayProcess::start(*home, std::chrono::seconds(15));
  if (!server) return fail_with(server.error());
  if (auto in = (*broker)->wait_logged_in(std::chrono::seconds(20)); !in) return fail_with(in.error(), &*server);

  std::vector<Row> rows;
  for (unsigned n : options.in_flight) {
    Row link{"broker link", n}, direct{"direct HTTP", n};
    if (auto ran = run_pair(**broker, *signer, *server, n, measure, options, link, direct); !ran)
      return fail_with(ran.error(), &*server);
    rows.push_back(std::move(link));
    rows.push_back(std::move(direct));
    std::fprintf(stderr, "  %u in flight done\n", n);
  }

  std::printf("\n%-12s %9s %9s %9s %9s %10s %8s %8s %11s %6s\n", "signed GET", "in flight", "req/s", "p50 us",
              "p99 us", "CPU us/req", "wake/req", "peak MiB", "broker core", "errors");
  for (const auto& r : rows) {
    const std::string broker_share =
        r.broker_cpu_ms < 0 ? "-" : fmt::format("{:.0f}%", r.seconds > 0 ? r.broker_cpu_ms / 10 / r.seconds : 0);
    std::printf("%-12s %9u %9.0f %9.1f %9.1f %10.1f %8.2f %8.1f %11s %6llu\n", r.path.c_str(), r.in_flight,
                r.per_second, r.p50_us, r.p99_us, r.cpu_us_per_request(), r.wakeups_per_request(),
                static_cast<double>(r.peak_rss_kib) / 1024.0, broker_share.c_str(),
                static_cast<unsigned long long>(r.failed));
  }
  std::printf("\n");
  std::uint64_t failed = 0;
  for (std::size_t i = 0; i + 1 < rows.size(); i += 2) {
    const Row& link = rows[i];
    const Row& direct = rows[i + 1];
    const double ratio = direct.per_second > 0 ? link.per_second / direct.per_second : 0;
    std::printf("%2u in flight: broker link %.0f req/s, reference direct HTTP %.0f req/s, ratio %.2f; "
                "server CPU/req %.1f us vs %.1f us\n",
                link.in_flight, link.per_second, direct.per_second, ratio, link.cpu_us_per_request(),
                direct.cpu_us_per_request());
    const auto goal_of_row = goal_for(link.in_flight);
    failed += link.failed + direct.failed;
    if (!goal_of_row || !options.link || !options.direct) continue;
    const double goal = *goal_of_row;
    record_goal(fmt::format("broker_{}", link.in_flight),
                fmt::format("{:.2f} ({:.0f} / {:.0f} req/s)", ratio, link.per_second, direct.per_second),
                fmt::format(">= {:.2f}", goal), ratio >= goal);
  }
  if (failed > 0) {
    std::fprintf(stderr, "%llu requests failed; server log:\n%s", static_cast<unsigned long long>(failed),
                 server->log_tail().c_str());
    return 1;
  }
  return 0;
}
