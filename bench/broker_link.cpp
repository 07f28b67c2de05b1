// Broker requests through the link: round trips per second of signed
// GET /api/status sent by the fake broker (tests/peers/fake_broker.py) over the
// relay's WebSocket session, at 1 and 16 requests in flight, beside the same
// signed requests over direct HTTP keep-alive connections in the same run.
//
// The broker's rate includes the fake broker's own work (Python: signing each
// request, JSON, WebSocket framing), so the ratio is a floor for the link.
// Flags: --seconds=S per measured case (default 2).

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/key_store.hpp"
#include "config/model.hpp"
#include "load/load_client.hpp"
#include "load/relay_process.hpp"
#include "load/signer.hpp"
#include "load/temp_home.hpp"
#include "util/base64.hpp"

extern char** environ;

namespace {

using namespace relay::bench;
using nlohmann::json;
using std::chrono::milliseconds;
namespace asio = boost::asio;

constexpr unsigned kInFlight[] = {1, 16};
constexpr milliseconds kWarmUp{300};
constexpr std::size_t kMaxSigned = 750'000;

// The peer script, from the source tree: `make bench` runs from its top, and a
// build folder normally sits two levels below it.
std::string broker_script() {
  const std::filesystem::path rel = "tests/peers/fake_broker.py";
  const std::filesystem::path candidates[] = {std::filesystem::current_path() / rel,
                                              relay_binary().parent_path() / "../.." / rel};
  for (const auto& c : candidates)
    if (std::filesystem::exists(c)) return c.string();
  return rel.string();
}

struct KeyPair {
  std::string seed, public_key;  // base64
};

KeyPair new_key_pair() {
  unsigned char seed[crypto_sign_SEEDBYTES], pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  randombytes_buf(seed, sizeof seed);
  crypto_sign_seed_keypair(pk, sk, seed);
  sodium_memzero(sk, sizeof sk);
  return {relay::util::base64_encode(std::span<const std::uint8_t>(seed, sizeof seed)),
          relay::util::base64_encode(std::span<const std::uint8_t>(pk, sizeof pk))};
}

// The fake broker as a child process, steered over its control port.
class Broker {
 public:
  static relay::Result<Broker> start(const std::string& relay_public_key) {
    int out[2];
    if (::pipe(out) != 0) return relay::fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args{"/usr/bin/python3", broker_script(), "--relay-public-key", relay_public_key};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (err != 0) {
      ::close(out[0]);
      return relay::fail(relay::Error::from_errno(err).context("Cannot start the fake broker"));
    }
    Broker broker(pid, out[0]);
    auto first = broker.read_line(broker.out_, std::chrono::seconds(20));
    if (!first) return relay::fail("The fake broker did not start");
    auto ports = json::parse(*first);
    broker.port_ = ports.at("port").get<std::uint16_t>();
    broker.control_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ports.at("control_port").get<std::uint16_t>());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(broker.control_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return relay::fail("Cannot reach the fake broker's control port");
    return broker;
  }

  Broker(Broker&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), out_(std::exchange(o.out_, -1)), control_(std::exchange(o.control_, -1)),
        port_(o.port_) {}
  Broker& operator=(Broker&&) = delete;
  ~Broker() {
    if (control_ >= 0) ::close(control_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::uint16_t port() const { return port_; }

  // Sends a command; the first report of `event` (for most commands "done").
  relay::Result<json> call(const json& cmd, std::string_view event, std::chrono::seconds limit) {
    std::string line = cmd.dump() + "\n";
    if (::send(control_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return relay::fail("The fake broker's control port closed");
    return wait_for(event, limit);
  }

  relay::Result<json> wait_for(std::string_view event, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now());
      auto line = read_line(control_, std::max(left, std::chrono::seconds(0)));
      if (!line) return relay::fail(fmt::format("The fake broker gave no {} report in time", event));
      auto report = json::parse(*line);
      if (report.value("event", "") == event) return report;
    }
  }

 private:
  Broker(pid_t pid, int out) : pid_(pid), out_(out) {}

  std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
    std::string& buffer = fd == out_ ? out_buffer_ : control_buffer_;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int control_ = -1;
  std::uint16_t port_ = 0;
  std::string out_buffer_, control_buffer_;
};

relay::Result<std::string> bind_key(const std::filesystem::path& state_db, std::string public_key) {
  asio::io_context io;
  auto bound = asio::co_spawn(
      io,
      [](std::filesystem::path db, std::string key) -> asio::awaitable<relay::Result<std::string>> {
        auto store = co_await relay::auth::KeyStore::open(std::move(db));
        if (!store) co_return relay::fail(std::move(store).error());
        auto created = co_await store->create_key_binding("broker bench", std::move(key));
        if (!created) co_return relay::fail(std::move(created).error());
        co_return std::move(created->api_key);
      }(state_db, std::move(public_key)),
      asio::use_future);
  io.run();
  return bound.get();
}

relay::Status write_settings(const TempHome& home, std::uint16_t broker_port, const std::filesystem::path& key_file) {
  auto config = relay::config::Config::defaults();
  config.dynamic.enabled = true;
  config.dynamic.api_base_url = "http://localhost:9";
  config.dynamic.websocket_url = fmt::format("ws://127.0.0.1:{}/relay", broker_port);
  config.dynamic.relay_identity_id = "bench-relay";
  config.dynamic.connection_id = "bench-connection";
  config.dynamic.workspace_id = "bench-workspace";
  config.dynamic.machine_id = "bench-machine";
  config.dynamic.private_key_path = key_file;
  RELAY_TRY(text, relay::config::to_text(config));
  const auto dir = home.config_home() / "quorvane-relay";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config.json", std::ios::binary) << text;
  return {};
}

struct Row {
  std::string path;
  unsigned in_flight;
  double per_second;
  std::uint64_t failed;
};

relay::Result<Row> through_broker(Broker& broker, unsigned in_flight, milliseconds measure) {
  const json load = {{"cmd", "load"}, {"method", "GET"}, {"path", "/api/status"}, {"sign", true},
                     {"inflight", in_flight}};
  json warm = load;
  warm["seconds"] = std::chrono::duration<double>(kWarmUp).count();
  RELAY_TRY(warmed, broker.call(warm, "load", std::chrono::seconds(60)));
  json run = load;
  run["seconds"] = std::chrono::duration<double>(measure).count();
  RELAY_TRY(result, broker.call(run, "load", std::chrono::seconds(120)));
  const double seconds = result["seconds"].get<double>();
  return Row{"broker link", in_flight, seconds > 0 ? result["ok"].get<double>() / seconds : 0,
             result["failed"].get<std::uint64_t>() + warmed["failed"].get<std::uint64_t>()};
}

relay::Result<Row> over_http(const RelayProcess& server, Signer& signer, unsigned connections, milliseconds measure) {
  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  RELAY_TRY(client, LoadClient::connect(server.port(), connections, std::min(connections, 4u)));
  RequestFeed warm = RequestFeed::once_each(signer.sign_gets("/api/status", host, 4000));
  LoadResult warmed = client.run(warm, kWarmUp);
  const double seconds = std::chrono::duration<double>(measure).count();
  const auto wanted = std::clamp<std::size_t>(static_cast<std::size_t>(warmed.per_second() * seconds * 1.5), 5000,
                                              kMaxSigned);
  RequestFeed feed = RequestFeed::once_each(signer.sign_gets("/api/status", host, wanted));
  LoadResult result = client.run(feed, measure);
  return Row{"direct HTTP", connections, result.per_second(), result.failed + warmed.failed};
}

milliseconds parse_seconds(int argc, char** argv) {
  milliseconds measure{2000};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--seconds=")) {
      double seconds = std::clamp(std::atof(argv[i] + 10), 0.1, 20.0);
      measure = milliseconds(static_cast<long>(seconds * 1000));
    } else {
      std::fprintf(stderr, "ignored flag: %s\n", argv[i]);
    }
  }
  return measure;
}

int fail_with(const relay::Error& error, const RelayProcess* server = nullptr) {
  std::fprintf(stderr, "Error: %s\n", error.report().c_str());
  if (server) std::fprintf(stderr, "server log:\n%s", server->log_tail().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const milliseconds measure = parse_seconds(argc, argv);
  if (sodium_init() < 0) {
    std::fprintf(stderr, "libsodium did not initialise\n");
    return 1;
  }
  auto home = TempHome::create();
  if (!home) return fail_with(home.error());

  const KeyPair identity = new_key_pair();
  const auto key_file = home->path() / "dynamic-relay-ed25519.key";
  std::ofstream(key_file) << identity.seed << "\n";
  auto broker = Broker::start(identity.public_key);
  if (!broker) return fail_with(broker.error());
  if (auto written = write_settings(*home, broker->port(), key_file); !written) return fail_with(written.error());

  // The broker signs as a workspace caller; the direct client has a key of its own.
  const KeyPair caller = new_key_pair();
  auto api_key = bind_key(home->state_db(), caller.public_key);
  if (!api_key) return fail_with(api_key.error());
  auto signer = Signer::create_bound(home->state_db());
  if (!signer) return fail_with(signer.error());

  auto server = RelayProcess::start(*home, std::chrono::seconds(15));
  if (!server) return fail_with(server.error());
  auto login = broker->wait_for("authenticate", std::chrono::seconds(20));
  if (!login || !(*login)["valid"].get<bool>())
    return fail_with(relay::Error("the relay did not log in to the fake broker"), &*server);
  auto configured =
      broker->call({{"cmd", "configure"}, {"seed", caller.seed}, {"api_key", *api_key}}, "done", std::chrono::seconds(10));
  if (!configured) return fail_with(configured.error(), &*server);

  std::vector<Row> rows;
  for (unsigned n : kInFlight) {
    auto link = through_broker(*broker, n, measure);
    if (!link) return fail_with(link.error(), &*server);
    auto direct = over_http(*server, *signer, n, measure);
    if (!direct) return fail_with(direct.error(), &*server);
    rows.push_back(*link);
    rows.push_back(*direct);
    std::fprintf(stderr, "  %u in flight done\n", n);
  }

  std::printf("\n%-14s %9s %11s %8s\n", "signed GET", "in flight", "req/s", "errors");
  for (const auto& row : rows)
    std::printf("%-14s %9u %11.0f %8llu\n", row.path.c_str(), row.in_flight, row.per_second,
                static_cast<unsigned long long>(row.failed));
  std::printf("\n");
  std::uint64_t failed = 0;
  for (std::size_t i = 0; i + 1 < rows.size(); i += 2) {
    const double ratio = rows[i + 1].per_second > 0 ? rows[i].per_second / rows[i + 1].per_second : 0;
    std::printf("broker link / direct HTTP at %u in flight: %.2f\n", rows[i].in_flight, ratio);
    failed += rows[i].failed + rows[i + 1].failed;
  }
  if (failed > 0) {
    std::fprintf(stderr, "%llu requests failed; server log:\n%s", static_cast<unsigned long long>(failed),
                 server->log_tail().c_str());
    return 1;
  }
  return 0;
}
