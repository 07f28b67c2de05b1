// The real `serve` flooded with connections while it may hold only 1024
// descriptors: it keeps its connections below that by closing the one that
// has waited longest for a request (or lingers, or reads a body slowest), so
// new clients are answered all along and every descriptor comes back
// afterwards. It raises a low soft limit to the hard one at start, and
// watching a connection for hang-ups costs nothing. A signed body must keep
// arriving, whatever its signature: a slow but steady one is written, a
// trickle is answered 408.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "support/relay_server.hpp"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHealthy = R"({"status":"healthy","version":"0.1.0"})";
// What a client of the flooded relay waits for an answer at most.
constexpr auto kAnswerLimit = 1s;

// The soft and hard limits on open descriptors of process `pid`.
std::pair<std::string, std::string> descriptor_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// Raises this process's soft limit so it can hold `n` client sockets; false when its hard limit is too low.
bool allow_descriptors(rlim_t n) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < n) return false;
  if (limit.rlim_cur >= n) return true;
  limit.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Waits (boundedly) until process `pid` holds `n` descriptors; the count it saw last.
std::size_t wait_for_descriptors(pid_t pid, std::size_t n, std::chrono::milliseconds limit = 10s) {
  const auto until = Clock::now() + limit;
  std::size_t seen = open_descriptors(pid).value_or(0);
  while (seen != n && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    seen = open_descriptors(pid).value_or(0);
  }
  return seen;
}

// The count of descriptors of process `pid` once connections that just ended have closed.
std::size_t settled_descriptors(pid_t pid) {
  std::size_t seen = open_descriptors(pid).value_or(0);
  for (int same = 0, i = 0; same < 5 && i < 250; ++i) {
    std::this_thread::sleep_for(20ms);
    const std::size_t now = open_descriptors(pid).value_or(0);
    same = now == seen ? same + 1 : 0;
    seen = now;
  }
  return seen;
}

// The CPU time process `pid` has used, in clock ticks.
std::uint64_t cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // from the third field on
  std::string field;
  std::uint64_t ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stoull(field);  // user and system time
  return ticks;
}

// Waits (for at most 30 s) until process `pid` has used no CPU and opened or
// closed no descriptor for 200 ms: it has done all the work it was given.
bool quiet(pid_t pid) {
  const auto until = Clock::now() + 30s;
  auto seen = std::pair(cpu_ticks(pid), open_descriptors(pid));
  for (int same = 0; Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    const auto now = std::pair(cpu_ticks(pid), open_descriptors(pid));
    same = now == seen ? same + 1 : 0;
    seen = now;
    if (same == 4) return true;
  }
  return false;
}

std::string health_request(bool close) {
  return std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n") + (close ? "Connection: close\r\n" : "") + "\r\n";
}

std::string signed_status_request(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string bytes = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) bytes += name + ": " + value + "\r\n";
  return bytes + "\r\n";
}

// A request on a new connection, answered in full within kAnswerLimit.
std::string answer_now(std::uint16_t port, const std::string& request) {
  RawClient client(port);
  if (!client.connected() || !client.send(request)) return "<no connection>";
  return client.read_to_end(kAnswerLimit).value_or("<no answer within the limit>");
}

TEST(ServeFlood, KeepsAnsweringNewClientsAtItsDescriptorLimit) {
  constexpr std::size_t kSilent = 3000;
  ASSERT_TRUE(allow_descriptors(kSilent + 512)) << "this test needs a hard descriptor limit above " << kSilent + 512;
  auto started = RelayServer::start(ServeOptions{.descriptor_limit = std::pair<std::uint64_t, std::uint64_t>{1024, 1024}});
  ASSERT_TRUE(started) << started.error().message();
  auto& server = **started;
  const pid_t pid = server.process().pid();
  EXPECT_EQ(descriptor_limits(pid), (std::pair<std::string, std::string>{"1024", "1024"}));
  auto key = bind_new_key(server.home());
  ASSERT_TRUE(key) << key.error().report();

  // What the probes will open is opened before counting: each worker thread
  // reads key bindings through a database connection of its own, and new
  // connections go to the workers in turn (one a core).
  const int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  auto warm = signed_call(server, *key, SignedCall{.nonce = "warm-up", .repeat = workers});
  ASSERT_TRUE(warm) << warm.error().report();
  EXPECT_EQ(warm->front().status, 200u);
  const std::size_t at_start = settled_descriptors(pid);


  struct Flood {
    const char* name;
    std::size_t connections;
    bool send_health;  // each sends one GET /health and stays open; otherwise each stays silent
  };
  for (const Flood flood : {Flood{"keep-alive", 1100, true}, Flood{"silent", kSilent, false}}) {
    auto signed_probe = signed_headers(server, *key, SignedCall{.nonce = std::string("probe-") + flood.name});
    ASSERT_TRUE(signed_probe) << signed_probe.error().report();
    std::vector<RawClient> clients;
    clients.reserve(flood.connections);
    for (std::size_t i = 0; i < flood.connections; ++i) {
      clients.emplace_back(server.port());
      ASSERT_TRUE(clients.back().connected()) << flood.name << " connection " << i;
      if (flood.send_health) {
        ASSERT_TRUE(clients.back().send(health_request(false))) << flood.name << " " << i;
      }
    }

    // The relay has taken them all in (each answered, or given way) when the
    // probes come: under load, working through the flood itself takes time.
    const auto until = Clock::now() + 60s;
    if (flood.send_health)
      for (const auto& client : clients) (void)client.read_until(kHealthy, until);
    settled_descriptors(pid);

    const std::string health = answer_now(server.port(), health_request(true));
    EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << flood.name << ": " << health;
    EXPECT_TRUE(health.ends_with(kHealthy)) << flood.name << ": " << health;
    const std::string status = answer_now(server.port(), signed_status_request(*signed_probe));
    EXPECT_TRUE(status.starts_with("HTTP/1.1 200 OK\r\n")) << flood.name << ": " << status;
    EXPECT_TRUE(status.ends_with(kHealthy)) << flood.name << ": " << status;

    // Those that waited longest gave way; the latest are still served.
    EXPECT_TRUE(clients.front().closed_by_relay()) << flood.name;
    EXPECT_FALSE(clients.back().closed_by_relay()) << flood.name;
    EXPECT_LT(open_descriptors(pid).value_or(0), 1024u) << flood.name;

    clients.clear();
    EXPECT_EQ(wait_for_descriptors(pid, at_start), at_start) << flood.name;

  }
  EXPECT_EQ(server.log().find("accept error"), std::string::npos) << server.log();
}

TEST(ServeFlood, RaisesALowSoftLimitToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 1024 || own.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "no hard limit above 1024 to raise to";
  const std::uint64_t hard = own.rlim_max;
  auto started = RelayServer::start(ServeOptions{.descriptor_limit = std::pair<std::uint64_t, std::uint64_t>{1024, hard}});
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(descriptor_limits((*started)->process().pid()),
            (std::pair<std::string, std::string>{std::to_string(hard), std::to_string(hard)}));
}

TEST(ServeFlood, AConnectionThatWasServedHoldsOneDescriptor) {
  constexpr std::size_t kConnections = 200;
  auto started = RelayServer::start();
  ASSERT_TRUE(started) << started.error().message();
  auto& server = **started;
  const pid_t pid = server.process().pid();
  const std::size_t at_start = settled_descriptors(pid);

  std::vector<RawClient> clients;
  for (std::size_t i = 0; i < kConnections; ++i) {
    clients.emplace_back(server.port());
    ASSERT_TRUE(clients.back().send(health_request(false)));
  }
  // Each has had its answer, so each is watched for its client leaving.
  const auto until = Clock::now() + 30s;
  for (const auto& client : clients) ASSERT_TRUE(client.read_until(kHealthy, until));
  EXPECT_EQ(wait_for_descriptors(pid, at_start + kConnections), at_start + kConnections);
  clients.clear();
  EXPECT_EQ(wait_for_descriptors(pid, at_start), at_start);
}

// 64 zero bytes: decodes, has the right length, never verifies.
const std::string kZeroSignature = std::string(86, 'A') + "==";

TEST(ServeFlood, LingeringRefusalsAndSlowSignedBodiesNeverKeepNewClientsOut) {
  constexpr std::size_t kConnections = 750;  // over the cap of 704 at 1024 descriptors
  constexpr std::size_t kBody = 1000000;
  ASSERT_TRUE(allow_descriptors(kConnections + 512));
  // Room for every announced body (and more), so that each body is read and
  // only the cap decides who gives way: with the usual budget most of them
  // would be refused and linger, and the first would give way or not as the
  // refusals and the accepts happen to interleave.
  auto started = RelayServer::start(
      ServeOptions{.env = {{"QUORVANE_RELAY_TEST_BODY_BUDGET_BYTES", std::to_string(2 * kConnections * kBody)}},
                   .descriptor_limit = std::pair<std::uint64_t, std::uint64_t>{1024, 1024}});
  ASSERT_TRUE(started) << started.error().message();
  auto& server = **started;
  const pid_t pid = server.process().pid();
  auto key = bind_new_key(server.home());
  ASSERT_TRUE(key) << key.error().report();
  // Made over a body that never comes; the other never verifies.
  auto right = signed_headers(server, *key, SignedCall{.method = "POST", .body = std::string(kBody, 'b')});
  auto wrong = signed_headers(server, *key, SignedCall{.method = "POST", .body = std::string(kBody, 'b'),
                                                      .signature = kZeroSignature});
  ASSERT_TRUE(right && wrong);
  // Every worker's database connection is opened before counting (see above).
  const int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  ASSERT_TRUE(signed_call(server, *key, SignedCall{.nonce = "warm-up", .repeat = workers}));
  const std::size_t at_start = settled_descriptors(pid);

  struct Flood {
    const char* name;
    std::function<std::string(std::size_t)> bytes;  // what connection i sends, and then holds
    std::string_view first_hears;                   // what the first of them has heard by the end
  };
  const Flood floods[] = {
      {"refused heads",
       [](std::size_t) { return std::string("GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: x\r\n\r\n"); },
       "HTTP/1.1 400 Bad Request\r\n"},
      {"slow signed bodies",
       [&](std::size_t i) { return signed_post_head("/api/status", i % 2 ? *wrong : *right, kBody) + "b"; },
       "HTTP/1.1 408 Request Timeout\r\n"},
  };
  for (const Flood& flood : floods) {
    std::vector<RawClient> clients;
    clients.reserve(kConnections);
    for (std::size_t i = 0; i < kConnections; ++i) {
      clients.emplace_back(server.port());
      ASSERT_TRUE(clients.back().connected() && clients.back().send(flood.bytes(i))) << flood.name << " " << i;
    }
    // The relay has taken in every connection (each refused, or its body begun) when the probes come.
    EXPECT_TRUE(quiet(pid)) << flood.name;
    for (int i = 0; i < 5; ++i) {
      const std::string health = answer_now(server.port(), health_request(true));
      EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << flood.name << " " << i << ": " << health;
    }
    EXPECT_TRUE(clients.front().read_to_end(kAnswerLimit).value_or("").starts_with(flood.first_hears)) << flood.name;
    EXPECT_LT(open_descriptors(pid).value_or(0), 1024u) << flood.name;
    clients.clear();
    EXPECT_EQ(wait_for_descriptors(pid, at_start), at_start) << flood.name;
  }
  EXPECT_EQ(server.log().find("accept error"), std::string::npos) << server.log();
}

TEST(ServeBodyTime, ASignedBodyThatTricklesPastItsTimeIsAnswered408WhateverItsSignature) {
  // 1 s of grace, and little more for the bytes that trickle in: about 1 s; the whole body would take 10 s.
  constexpr std::size_t kBody = 100;
  auto started = RelayServer::start(ServeOptions{.env = {{"QUORVANE_RELAY_TEST_BODY_GRACE_MS", "1000"}}});
  ASSERT_TRUE(started) << started.error().message();
  auto& server = **started;
  auto key = bind_new_key(server.home());
  ASSERT_TRUE(key) << key.error().report();
  for (const auto& signature : {std::optional<std::string>{}, std::optional<std::string>{kZeroSignature}}) {
    const char* name = signature ? "wrong signature" : "right signature";
    auto headers = signed_headers(server, *key, SignedCall{.method = "POST", .body = std::string(kBody, 'b'),
                                                           .nonce = name, .signature = signature});
    ASSERT_TRUE(headers) << headers.error().report();
    RawClient client(server.port());
    ASSERT_TRUE(client.send(signed_post_head("/api/status", *headers, kBody)));
    const auto began = Clock::now();
    for (std::size_t i = 0; i < 50 && !client.readable(); ++i) {  // never the whole body
      ASSERT_TRUE(client.send("b")) << name;
      std::this_thread::sleep_for(100ms);
    }
    const auto took = Clock::now() - began;
    EXPECT_TRUE(client.read_to_end(5s).value_or("").starts_with("HTTP/1.1 408 Request Timeout\r\n")) << name;
    EXPECT_GE(took, 900ms) << name;
    EXPECT_LT(took, 4s) << name;
  }
}

TEST(ServeBodyTime, ABodyThatKeepsArrivingAtASlowLinksPaceIsWrittenWhileATrickleIsCut) {
  // 1 s of grace. 3 kB sent at 1 kB/s take 3 s, each piece extending the
  // body's time; a byte every 100 ms extends it by little and is cut at about 1 s.
  constexpr std::string_view kWrite = "/api/filesystem/work/write";
  TempDir mount;
  config::Config config;
  config.filesystem.mounts = {{"work", mount.path(), false}};
  auto started =
      RelayServer::start(ServeOptions{.config = config, .env = {{"QUORVANE_RELAY_TEST_BODY_GRACE_MS", "1000"}}});
  ASSERT_TRUE(started) << started.error().message();
  auto& server = **started;
  auto key = bind_new_key(server.home());
  ASSERT_TRUE(key) << key.error().report();
  struct Pace {
    std::string name;
    std::size_t piece;  // bytes sent every 100 ms
    bool written;       // else answered 408
  };
  const Pace paces[] = {{"steady", 100, true}, {"trickle", 1, false}};
  const std::string content(3000, 'c');
  for (const Pace& pace : paces) {
    const std::string body = R"({"path": ")" + pace.name + R"(.txt", "content": ")" + content + R"("})";
    auto headers = signed_headers(server, *key,
                                  SignedCall{.method = "POST", .target = std::string(kWrite), .body = body,
                                             .nonce = pace.name, .headers = {"Content-Type: application/json"}});
    ASSERT_TRUE(headers) << headers.error().report();
    headers->emplace_back("Connection", "close");
    RawClient client(server.port());
    ASSERT_TRUE(client.send(signed_post_head(kWrite, *headers, body.size())));
    const auto began = Clock::now();
    for (std::size_t at = 0; at < body.size() && !client.readable(); at += pace.piece) {
      ASSERT_TRUE(client.send(std::string_view(body).substr(at, pace.piece))) << pace.name;
      std::this_thread::sleep_for(100ms);
    }
    const auto took = Clock::now() - began;
    const std::string answer = client.read_to_end(5s).value_or("<not closed>");
    const auto file = mount.path() / (pace.name + ".txt");
    if (pace.written) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
      EXPECT_GT(took, 2s);
      std::ifstream in(file);
      const std::string written(std::istreambuf_iterator<char>(in), {});
      EXPECT_TRUE(written == content) << written.size() << " bytes written";
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answer;
      EXPECT_LT(took, 4s);
      EXPECT_FALSE(std::filesystem::exists(file));
    }
  }
}

}  // namespace
}  // namespace relay::testing
