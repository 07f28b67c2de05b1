// Load on the relay's HTTP server: keep-alive GET /health and signed
// GET /api/status at 1, 4 and 64 connections. For each case: requests/s,
// latency, the server's CPU time per request (from /proc of the child), how
// often its threads blocked and were woken per request, and its peak resident
// memory during the case. The two routes alternate in four slices of each
// case, so both see the same background load. The extra CPU of a signed
// request over /health is set beside one ed25519 verify measured here between
// the slices; a second server pinned to one core shows what the thread
// hand-offs cost.
//
// Low load, as a user's relay meets it: 4 clients that each send a request,
// wait for its whole answer and pause 1 ms (bench/load's WaitingClients), so
// the server is idle whenever a request comes. GET /health and signed GET
// /api/status of the relay alternate in slices with GET /health of nginx
// (Debian's package, one process, `return 200` of the relay's own /health
// body, access log off: bench/load/nginx_reference) under the same clients;
// nginx is also loaded beside the relay at 4 connections. Without nginx those
// rows say "no reference".
//
// Runs the built `quorvane-relay serve` in a temporary HOME on a loopback
// port. Flags: --seconds=S per measured case (default 2), --connections=N to
// run one connection count only, --no-pinned to skip the pinned server,
// --no-low-load to skip the low-load rows.

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "load/goals.hpp"
#include "load/load_client.hpp"
#include "load/nginx_reference.hpp"
#include "load/process_stats.hpp"
#include "load/relay_process.hpp"
#include "load/signer.hpp"
#include "load/temp_home.hpp"
#include "server/auth_middleware.hpp"
#include "util/digest.hpp"

namespace {

using namespace relay::bench;
using std::chrono::milliseconds;

constexpr unsigned kDefaultConnections[] = {1, 4, 64};
constexpr unsigned kMaxClientThreads = 4;
constexpr milliseconds kWarmUp{300};
constexpr int kSlices = 4;  // each case's time is split in this many slices, alternating with the other route
// Pre-signed requests take about 330 bytes each; this bounds them near 250 MB.
constexpr std::size_t kMaxSigned = 750'000;

constexpr double kHealthCpuGoalUs = 40;     // at 4 connections
constexpr double kExtraVerifiesGoal = 1.5;  // signed over health, at 4 connections and at low load
constexpr double kRatioGoal = 0.5;          // signed/health throughput at 64 connections
constexpr double kLowHealthGoal = 1.0;      // relay over nginx, CPU per GET /health at low load

constexpr unsigned kLowLoadClients = 4;
constexpr std::chrono::microseconds kLowLoadPause{1000};

// CPU time of one ed25519 verify of a typical signed request on this
// thread, measured in short batches between the load slices so that it sees
// the same machine as the server does.
class VerifyCost {
 public:
  VerifyCost() {
    crypto_sign_keypair(pk_.data(), sk_.data());
    message_ = relay::server::canonical_request("GET", "/api/status", "", "1700000000", "0123456789abcdef-1f",
                                                relay::util::sha256_hex(""));
    crypto_sign_detached(sig_.data(), nullptr, bytes(), message_.size(), sk_.data());
  }
  void sample(int count) {
    const auto start = thread_cpu_ns();
    int failures = 0;
    for (int i = 0; i < count; ++i)
      failures += crypto_sign_verify_detached(sig_.data(), bytes(), message_.size(), pk_.data());
    ns_ += thread_cpu_ns() - start;
    count_ += static_cast<std::uint64_t>(count);
    if (failures != 0) std::fprintf(stderr, "the verify benchmark's signature did not verify\n");
  }
  double us() const { return count_ ? static_cast<double>(ns_) / 1e3 / static_cast<double>(count_) : 0; }

 private:
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(message_.data()); }
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
  std::array<unsigned char, crypto_sign_BYTES> sig_{};
  std::string message_;
  std::uint64_t ns_ = 0, count_ = 0;
};

struct Row {
  std::string route;
  unsigned connections;
  bool pinned;
  LoadResult load{};
  ProcessUse server{};
  ProcessUse client{};  // this process: the load client's threads
  long peak_rss_kib = -1;
  bool low = false;  // under the low-load clients

  double cpu_us_per_request() const { return load.ok ? server.cpu_ms * 1e3 / static_cast<double>(load.ok) : 0; }
  double per_request(std::uint64_t n) const {
    return load.ok ? static_cast<double>(n) / static_cast<double>(load.ok) : 0;
  }
};

// One measured run of `feed`, added to `row` with the use of the server (process `pid`) around it.
template <class Client>
void measure(pid_t pid, Client& client, RequestFeed& feed, milliseconds duration, Row& row) {
  reset_peak_rss(pid);
  const ProcessSample before = sample_process(pid);
  const ProcessSample own_before = sample_process(0);
  row.load += client.run(feed, duration);
  row.server += sample_process(pid) - before;
  row.client += sample_process(0) - own_before;
  row.peak_rss_kib = std::max(row.peak_rss_kib, peak_rss_kib_of(pid));
}

void measure(const RelayProcess& server, LoadClient& client, RequestFeed& feed, milliseconds duration, Row& row) {
  measure(server.pid(), client, feed, duration, row);
}

std::size_t signed_budget(double per_second, double seconds, std::size_t floor) {
  double wanted = per_second * seconds * 2.0;
  return std::clamp(static_cast<std::size_t>(wanted), floor, kMaxSigned);
}

// Every connection count on connections of its own: a warm-up of both
// routes, then the two routes in alternating slices, so that both see the
// same background load on a shared machine.
relay::Result<std::vector<Row>> run_cases(const RelayProcess& server, Signer& signer,
                                          const std::vector<unsigned>& connection_counts, milliseconds measured,
                                          bool pinned, VerifyCost& verify, const NginxReference* nginx = nullptr) {
  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  const milliseconds slice = measured / kSlices;
  const double slice_seconds = std::chrono::duration<double>(slice).count();
  const double warm_seconds = std::chrono::duration<double>(kWarmUp).count();
  std::vector<Row> rows;
  for (unsigned connections : connection_counts) {
    RELAY_TRY(client, LoadClient::connect(server.port(), connections, std::min(connections, kMaxClientThreads)));
    Row health{"GET /health", connections, pinned};
    Row signed_row{"signed /api/status", connections, pinned};

    // A failure during warm-up still counts among the case's errors.
    RequestFeed health_feed = RequestFeed::repeating(plain_get("/health", host));
    LoadResult warm = client.run(health_feed, kWarmUp);
    health.load.failed += warm.failed;
    auto warm_batch = signer.sign_gets("/api/status", host, signed_budget(warm.per_second(), warm_seconds, 2000));
    RequestFeed warm_signed = RequestFeed::once_each(std::move(warm_batch));
    LoadResult signed_warm = client.run(warm_signed, kWarmUp);
    signed_row.load.failed += signed_warm.failed;
    double signed_rate = signed_warm.per_second();

    // nginx beside the relay's /health at 4 connections, on connections of its own.
    std::optional<LoadClient> reference_client;
    Row reference{"nginx GET /health", connections, pinned};
    if (nginx && connections == 4 && !pinned) {
      RELAY_TRY(c, LoadClient::connect(nginx->port(), connections, std::min(connections, kMaxClientThreads)));
      reference_client.emplace(std::move(c));
      RequestFeed warm_reference = RequestFeed::repeating(plain_get("/health", host));
      reference.load.failed += reference_client->run(warm_reference, kWarmUp).failed;
    }

    for (int k = 0; k < kSlices; ++k) {
      measure(server, client, health_feed, slice, health);
      auto batch = signer.sign_gets("/api/status", host, signed_budget(signed_rate, slice_seconds, 5000));
      RequestFeed signed_feed = RequestFeed::once_each(std::move(batch));
      measure(server, client, signed_feed, slice, signed_row);
      if (signed_feed.taken() >= kMaxSigned) std::fprintf(stderr, "  a signed batch ran out before the slice ended\n");
      signed_rate = std::max(signed_rate, signed_row.load.per_second());
      if (reference_client) {
        RequestFeed reference_feed = RequestFeed::repeating(plain_get("/health", host));
        measure(nginx->pid(), *reference_client, reference_feed, slice, reference);
      }
      verify.sample(200);
    }
    rows.push_back(std::move(health));
    rows.push_back(std::move(signed_row));
    if (reference_client) rows.push_back(std::move(reference));

    std::fprintf(stderr, "  %u connection(s)%s done\n", connections, pinned ? ", pinned server," : "");
    if (client.live_connections() != connections)
      return relay::fail(fmt::format("{} of {} connections broke", connections - client.live_connections(),
                                     connections));
  }
  return rows;
}

// Low load: the relay's two routes and nginx's /health under clients that each
// wait for their answer, alternating in slices.
relay::Result<std::vector<Row>> run_low_load(const RelayProcess& server, Signer& signer, const NginxReference* nginx,
                                             milliseconds measured, VerifyCost& verify) {
  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  const milliseconds slice = measured / kSlices;
  RELAY_TRY(clients, WaitingClients::connect(server.port(), kLowLoadClients, kLowLoadPause));
  std::optional<WaitingClients> reference_clients;
  if (nginx) {
    RELAY_TRY(c, WaitingClients::connect(nginx->port(), kLowLoadClients, kLowLoadPause));
    reference_clients.emplace(std::move(c));
  }
  Row health{"GET /health", kLowLoadClients, false, {}, {}, {}, -1, true};
  Row signed_row{"signed /api/status", kLowLoadClients, false, {}, {}, {}, -1, true};
  Row reference{"nginx GET /health", kLowLoadClients, false, {}, {}, {}, -1, true};
  // At most this many requests a slice: each client makes one per pause at most.
  const std::size_t per_slice = static_cast<std::size_t>(
      kLowLoadClients * (std::chrono::duration<double>(slice).count() / std::chrono::duration<double>(kLowLoadPause).count() + 1));

  RequestFeed health_feed = RequestFeed::repeating(plain_get("/health", host));
  health.load.failed += clients.run(health_feed, kWarmUp).failed;
  RequestFeed warm_signed = RequestFeed::once_each(signer.sign_gets("/api/status", host, per_slice / 2 + 100));
  signed_row.load.failed += clients.run(warm_signed, kWarmUp).failed;
  if (reference_clients) reference.load.failed += reference_clients->run(health_feed, kWarmUp).failed;
  for (int k = 0; k < kSlices; ++k) {
    measure(server.pid(), clients, health_feed, slice, health);
    RequestFeed signed_feed = RequestFeed::once_each(signer.sign_gets("/api/status", host, per_slice + 100));
    measure(server.pid(), clients, signed_feed, slice, signed_row);
    if (reference_clients) measure(nginx->pid(), *reference_clients, health_feed, slice, reference);
    verify.sample(200);
  }
  if (clients.live_connections() != kLowLoadClients) return relay::fail("a low-load client's connection broke");
  std::vector<Row> rows{std::move(health), std::move(signed_row)};
  if (reference_clients) rows.push_back(std::move(reference));
  std::fprintf(stderr, "  low load done\n");
  return rows;
}

void print_table(const std::vector<Row>& rows) {
  std::printf("\n%-18s %5s %6s %9s %9s %9s %10s %7s %8s %8s %8s %6s\n", "case", "conns", "load", "req/s",
              "p50 us", "p99 us", "CPU us/req", "cores", "wake/req", "peak MiB", "client", "errors");
  for (const auto& r : rows) {
    auto cores = [&](const ProcessUse& u) { return r.load.seconds > 0 ? u.cpu_ms / 1e3 / r.load.seconds : 0; };
    std::printf("%-18s %5u %6s %9.0f %9.1f %9.1f %10.1f %7.2f %8.2f %8.1f %8.2f %6llu\n", r.route.c_str(),
                r.connections, r.low ? "low" : r.pinned ? "1 core" : "free", r.load.per_second(), r.load.p50_us, r.load.p99_us,
                r.cpu_us_per_request(), cores(r.server), r.per_request(r.server.wakeups),
                static_cast<double>(r.peak_rss_kib) / 1024.0, cores(r.client),
                static_cast<unsigned long long>(r.load.failed));
  }
  std::printf("(load: free = the load client's connections, 1 core = the same with the server pinned to one core,\n"
              " low = clients that each wait for their answer and pause 1 ms; cores: CPU time / wall time of the\n"
              " server; client: the same for this process's load client; wake/req: times the server's threads\n"
              " blocked, per request; peak MiB: the server's resident peak)\n");
}

const Row* find(const std::vector<Row>& rows, std::string_view route, unsigned connections, bool pinned = false,
               bool low = false) {
  for (const auto& row : rows)
    if (row.route == route && row.connections == connections && row.pinned == pinned && row.low == low) return &row;
  return nullptr;
}

struct Options {
  milliseconds measure{2000};
  std::vector<unsigned> connections{std::begin(kDefaultConnections), std::end(kDefaultConnections)};
  bool pinned = true;
  bool low_load = true;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--seconds=")) {
      double seconds = std::clamp(std::atof(argv[i] + 10), 0.1, 20.0);
      options.measure = milliseconds(static_cast<long>(seconds * 1000));
    } else if (arg.starts_with("--connections=")) {
      options.connections = {static_cast<unsigned>(std::clamp(std::atoi(argv[i] + 14), 1, 1024))};
    } else if (arg == "--no-pinned") {
      options.pinned = false;
    } else if (arg == "--no-low-load") {
      options.low_load = false;
    } else {
      std::fprintf(stderr, "ignored flag: %s\n", argv[i]);
    }
  }
  return options;
}

int fail_with(const relay::Error& error, const RelayProcess* server = nullptr) {
  std::fprintf(stderr, "Error: %s\n", error.report().c_str());
  if (server) std::fprintf(stderr, "server log:\n%s", server->log_tail().c_str());
  return 1;
}

// The summary against the goals: signed beside health at each connection count.
void print_summary(const std::vector<Row>& rows, const std::vector<unsigned>& counts, double verify,
                   const std::string& nginx_version) {
  std::printf("\none ed25519 verify (libsodium, this process, one core, sampled between the slices): %.1f us of CPU\n",
              verify);
  for (unsigned n : counts) {
    const Row* health = find(rows, "GET /health", n);
    const Row* signed_row = find(rows, "signed /api/status", n);
    if (!health || !signed_row) continue;
    const double extra = signed_row->cpu_us_per_request() - health->cpu_us_per_request();
    std::printf("%2u conns: signed %8.0f req/s, reference /health %8.0f req/s, ratio %.2f; "
                "CPU/req signed %.1f us, health %.1f us, extra %.1f us = %.2f verifies\n",
                n, signed_row->load.per_second(), health->load.per_second(),
                health->load.per_second() > 0 ? signed_row->load.per_second() / health->load.per_second() : 0,
                signed_row->cpu_us_per_request(), health->cpu_us_per_request(), extra, extra / verify);
  }
  if (const Row* free = find(rows, "GET /health", 4), *one = find(rows, "GET /health", 4, true); free && one)
    std::printf("health at 4 conns: CPU/req %.1f us free, %.1f us on one core (ratio %.2f); "
                "wake-ups/req %.2f vs %.2f\n",
                free->cpu_us_per_request(), one->cpu_us_per_request(),
                one->cpu_us_per_request() > 0 ? free->cpu_us_per_request() / one->cpu_us_per_request() : 0,
                free->per_request(free->server.wakeups), one->per_request(one->server.wakeups));
  if (const Row* free = find(rows, "signed /api/status", 4), *one = find(rows, "signed /api/status", 4, true);
      free && one)
    std::printf("signed at 4 conns: CPU/req %.1f us free, %.1f us on one core\n", free->cpu_us_per_request(),
                one->cpu_us_per_request());

  if (const Row* h = find(rows, "GET /health", 4)) {
    const double us = h->cpu_us_per_request();
    const Row* reference = find(rows, "nginx GET /health", 4);
    const std::string beside = reference ? fmt::format(" (nginx {:.1f} us)", reference->cpu_us_per_request()) : "";
    record_goal("health_cpu_4", fmt::format("{:.1f} us{}", us, beside), fmt::format("<= {:.0f} us", kHealthCpuGoalUs),
                us <= kHealthCpuGoalUs);
  }
  if (const Row* h = find(rows, "GET /health", 4), *s = find(rows, "signed /api/status", 4); h && s) {
    const double extra = s->cpu_us_per_request() - h->cpu_us_per_request();
    record_goal("signed_extra_4", fmt::format("{:.1f} us = {:.2f} x verify ({:.1f} us)", extra, extra / verify, verify),
                fmt::format("<= {:.1f} x verify", kExtraVerifiesGoal), extra <= kExtraVerifiesGoal * verify);
  }
  if (const Row* h = find(rows, "GET /health", kLowLoadClients, false, true)) {
    const double us = h->cpu_us_per_request();
    if (const Row* reference = find(rows, "nginx GET /health", kLowLoadClients, false, true)) {
      const double ratio = us / reference->cpu_us_per_request();
      std::printf("low load (%u clients, each waiting for its answer, %lld us apart): health CPU/req %.1f us, "
                  "reference %s %.1f us, ratio %.2f\n",
                  kLowLoadClients, static_cast<long long>(kLowLoadPause.count()), us, nginx_version.c_str(),
                  reference->cpu_us_per_request(), ratio);
      record_goal("health_low_4", fmt::format("{:.1f} us vs nginx {:.1f} us = {:.2f} x", us, reference->cpu_us_per_request(), ratio),
                  fmt::format("<= {:.1f} x nginx", kLowHealthGoal), ratio <= kLowHealthGoal);
    } else {
      record_goal_verdict("health_low_4", fmt::format("{:.1f} us; no reference", us),
                          fmt::format("<= {:.1f} x nginx", kLowHealthGoal), "NO REFERENCE");
    }
  }
  if (const Row* h = find(rows, "GET /health", kLowLoadClients, false, true),
      *s = find(rows, "signed /api/status", kLowLoadClients, false, true);
      h && s) {
    const double extra = s->cpu_us_per_request() - h->cpu_us_per_request();
    std::printf("low load: signed CPU/req %.1f us, health %.1f us, extra %.1f us = %.2f verifies\n",
                s->cpu_us_per_request(), h->cpu_us_per_request(), extra, extra / verify);
    record_goal("signed_extra_low_4",
                fmt::format("{:.1f} us = {:.2f} x verify ({:.1f} us)", extra, extra / verify, verify),
                fmt::format("<= {:.1f} x verify", kExtraVerifiesGoal), extra <= kExtraVerifiesGoal * verify);
  }
  if (const Row* h = find(rows, "GET /health", 64), *s = find(rows, "signed /api/status", 64); h && s) {
    const double ratio = h->load.per_second() > 0 ? s->load.per_second() / h->load.per_second() : 0;
    record_goal("signed_ratio_64", fmt::format("{:.2f} ({:.0f} / {:.0f} req/s)", ratio, s->load.per_second(),
                                               h->load.per_second()),
                fmt::format(">= {:.1f}", kRatioGoal), ratio >= kRatioGoal);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  if (sodium_init() < 0) {
    std::fprintf(stderr, "libsodium did not initialise\n");
    return 1;
  }
  VerifyCost verify_cost;
  verify_cost.sample(1000);  // warms the code and the caches

  auto home = TempHome::create();
  if (!home) return fail_with(home.error());
  auto signer = Signer::create_bound(home->state_db());
  if (!signer) return fail_with(signer.error());
  std::fprintf(stderr, "starting %s\n", relay_binary().c_str());
  std::vector<Row> rows;
  std::string nginx_version = "nginx";
  {
    auto server = RelayProcess::start(*home, std::chrono::seconds(15));
    if (!server) return fail_with(server.error());
    std::fprintf(stderr, "relay running as pid %d on port %u\n", server->pid(), server->port());
    // The reference answers the relay's own /health body.
    std::unique_ptr<NginxReference> nginx;
    if (auto answer = health_answer(server->port()); answer && answer->find("\r\n\r\n") != std::string::npos) {
      auto started = NginxReference::start(answer->substr(answer->find("\r\n\r\n") + 4));
      if (started) {
        nginx = std::move(*started);
        nginx_version = nginx->version();
        std::fprintf(stderr, "reference %s running as pid %d on port %u\n", nginx_version.c_str(), nginx->pid(),
                     nginx->port());
      } else {
        std::fprintf(stderr, "no reference server: %s\n", started.error().report().c_str());
      }
    }
    auto measured = run_cases(*server, *signer, options.connections, options.measure, false, verify_cost, nginx.get());
    if (!measured) return fail_with(measured.error(), &*server);
    rows = std::move(*measured);
    if (options.low_load) {
      auto low = run_low_load(*server, *signer, nginx.get(), options.measure, verify_cost);
      if (!low) return fail_with(low.error(), &*server);
      rows.insert(rows.end(), low->begin(), low->end());
    }
  }
  if (options.pinned) {
    // The last core, where the load client's threads are least likely to be.
    const unsigned cpu = std::max(1u, std::thread::hardware_concurrency()) - 1;
    auto server = RelayProcess::start(*home, std::chrono::seconds(15), cpu);
    if (!server) return fail_with(server.error());
    auto measured = run_cases(*server, *signer, {4}, options.measure, true, verify_cost);
    if (!measured) return fail_with(measured.error(), &*server);
    rows.insert(rows.end(), measured->begin(), measured->end());
  }
  print_table(rows);
  print_summary(rows, options.connections, verify_cost.us(), nginx_version);

  std::uint64_t failed = 0;
  for (const auto& row : rows) failed += row.load.failed;
  if (failed > 0) {
    std::fprintf(stderr, "%llu requests failed\n", static_cast<unsigned long long>(failed));
    return 1;
  }
  return 0;
}
