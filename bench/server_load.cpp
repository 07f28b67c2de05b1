// Load on the relay's HTTP server: requests/s and latency of GET /health and
// of signed GET /api/status at 1, 8 and 64 keep-alive connections, next to the
// single-core rate of the ed25519 check that every signed request costs.
//
// Runs the built `quorvane-relay serve` in a temporary HOME on a loopback
// port. Flags: --seconds=S per measured case (default 2), --connections=N to
// run one connection count only, and Google Benchmark's own --benchmark_*
// flags for the verify benchmark (--benchmark_filter=none skips it).

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "load/load_client.hpp"
#include "load/relay_process.hpp"
#include "load/signer.hpp"
#include "load/temp_home.hpp"
#include "server/auth_middleware.hpp"
#include "util/digest.hpp"

namespace {

using namespace relay::bench;
using std::chrono::milliseconds;

constexpr unsigned kDefaultConnections[] = {1, 8, 64};
constexpr unsigned kMaxClientThreads = 4;
constexpr milliseconds kWarmUp{300};
// Pre-signed requests take about 330 bytes each; this bounds them near 250 MB.
constexpr std::size_t kMaxSigned = 750'000;
constexpr double kRatioGoal = 0.5;

// What one request to /api/status is signed over, as the server checks it.
std::string typical_canonical() {
  return relay::server::canonical_request("GET", "/api/status", "", "1700000000", "0123456789abcdef-1f",
                                          relay::util::sha256_hex(""));
}

void BM_ed25519_verify(benchmark::State& state) {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  const std::string message = typical_canonical();
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, bytes, message.size(), sk.data());
  for (auto _ : state) {
    int verdict = crypto_sign_verify_detached(sig.data(), bytes, message.size(), pk.data());
    benchmark::DoNotOptimize(verdict);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ed25519_verify)->MinTime(0.5)->Unit(benchmark::kMicrosecond);

// The console report, keeping the verify rate for the summary.
class VerifyReporter : public benchmark::ConsoleReporter {
 public:
  explicit VerifyReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && run.real_accumulated_time > 0)
        per_second = static_cast<double>(run.iterations) / run.real_accumulated_time;
    ConsoleReporter::ReportRuns(runs);
  }
  double per_second = 0;
};

struct Row {
  std::string route;
  unsigned connections;
  LoadResult result;
};

std::string rate_text(double per_second) { return fmt::format("{:.0f}", per_second); }

void print_table(const std::vector<Row>& rows) {
  std::printf("\n%-18s %6s %11s %10s %10s %8s %7s\n", "case", "conns", "req/s", "p50 us", "p99 us", "errors",
              "secs");
  for (const auto& row : rows)
    std::printf("%-18s %6u %11s %10.1f %10.1f %8llu %7.2f\n", row.route.c_str(), row.connections,
                rate_text(row.result.per_second()).c_str(), row.result.p50_us, row.result.p99_us,
                static_cast<unsigned long long>(row.result.failed), row.result.seconds);
}

const Row* find(const std::vector<Row>& rows, std::string_view route, unsigned connections) {
  for (const auto& row : rows)
    if (row.route == route && row.connections == connections) return &row;
  return nullptr;
}

std::size_t signed_budget(double per_second, double seconds, std::size_t floor) {
  double wanted = per_second * seconds * 1.3;
  return std::clamp(static_cast<std::size_t>(wanted), floor, kMaxSigned);
}

// Every case on its own connections; a warm-up run first, whose rate also sizes the signed batch.
relay::Result<std::vector<Row>> run_cases(const RelayProcess& server, Signer& signer,
                                          const std::vector<unsigned>& connection_counts, milliseconds measure) {
  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  const double seconds = std::chrono::duration<double>(measure).count();
  const double warm_seconds = std::chrono::duration<double>(kWarmUp).count();
  std::vector<Row> rows;
  for (unsigned connections : connection_counts) {
    RELAY_TRY(client, LoadClient::connect(server.port(), connections, std::min(connections, kMaxClientThreads)));

    // A failure during warm-up still counts among the case's errors.
    RequestFeed health = RequestFeed::repeating(plain_get("/health", host));
    LoadResult warm = client.run(health, kWarmUp);
    rows.push_back({"GET /health", connections, client.run(health, measure)});
    rows.back().result.failed += warm.failed;

    auto warm_batch = signer.sign_gets("/api/status", host, signed_budget(warm.per_second(), warm_seconds, 2000));
    RequestFeed warm_signed = RequestFeed::once_each(std::move(warm_batch));
    LoadResult signed_warm = client.run(warm_signed, kWarmUp);
    auto batch = signer.sign_gets("/api/status", host, signed_budget(signed_warm.per_second(), seconds, 5000));
    RequestFeed signed_feed = RequestFeed::once_each(std::move(batch));
    rows.push_back({"signed /api/status", connections, client.run(signed_feed, measure)});
    rows.back().result.failed += signed_warm.failed;

    std::fprintf(stderr, "  %u connection(s) done\n", connections);
    if (client.live_connections() != connections)
      return relay::fail(fmt::format("{} of {} connections broke", connections - client.live_connections(),
                                     connections));
  }
  return rows;
}

struct Options {
  milliseconds measure{2000};
  std::vector<unsigned> connections{std::begin(kDefaultConnections), std::end(kDefaultConnections)};
};

// The flags Google Benchmark left over.
Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--seconds=")) {
      double seconds = std::clamp(std::atof(argv[i] + 10), 0.1, 20.0);
      options.measure = milliseconds(static_cast<long>(seconds * 1000));
    } else if (arg.starts_with("--connections=")) {
      options.connections = {static_cast<unsigned>(std::clamp(std::atoi(argv[i] + 14), 1, 1024))};
    } else {
      std::fprintf(stderr, "ignored flag: %s\n", argv[i]);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const Options options = parse_options(argc, argv);
  if (sodium_init() < 0) {
    std::fprintf(stderr, "libsodium did not initialise\n");
    return 1;
  }

  VerifyReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto home = TempHome::create();
  if (!home) {
    std::fprintf(stderr, "Error: %s\n", home.error().report().c_str());
    return 1;
  }
  auto signer = Signer::create_bound(home->state_db());
  if (!signer) {
    std::fprintf(stderr, "Error: %s\n", signer.error().report().c_str());
    return 1;
  }
  std::fprintf(stderr, "starting %s\n", relay_binary().c_str());
  auto server = RelayProcess::start(*home, std::chrono::seconds(15));
  if (!server) {
    std::fprintf(stderr, "Error: %s\n", server.error().report().c_str());
    return 1;
  }

  std::fprintf(stderr, "relay running as pid %d on port %u\n", server->pid(), server->port());
  auto rows = run_cases(*server, *signer, options.connections, options.measure);
  if (!rows) {
    std::fprintf(stderr, "Error: %s\nserver log:\n%s", rows.error().report().c_str(), server->log_tail().c_str());
    return 1;
  }
  print_table(*rows);

  const unsigned most = options.connections.back();
  const Row* health = find(*rows, "GET /health", most);
  const Row* signed_row = find(*rows, "signed /api/status", most);
  const double ratio = health->result.per_second() > 0
                           ? signed_row->result.per_second() / health->result.per_second()
                           : 0;
  std::printf("\nsigned/health at %u connections: %.2f (goal >= %.1f: %s)\n", most, ratio,
              kRatioGoal, ratio >= kRatioGoal ? "met" : "MISSED");
  if (reporter.per_second > 0)
    std::printf("ed25519 verify, one core: %s/s; signed rate at %u connections = %.2f cores' worth of verifies\n",
                rate_text(reporter.per_second).c_str(), most,
                signed_row->result.per_second() / reporter.per_second);

  std::uint64_t failed = 0;
  for (const auto& row : *rows) failed += row.result.failed;
  if (failed > 0) {
    std::fprintf(stderr, "%llu requests failed; server log:\n%s", static_cast<unsigned long long>(failed),
                 server->log_tail().c_str());
    return 1;
  }
  return 0;
}
