#pragma once
// A broker for benchmarks: a loopback WebSocket server speaking the broker's
// side of the relay's link (hello, challenge, authenticate, authenticated,
// heartbeats, requests and their responses), on a thread of its own and cheap
// enough that a load through it measures the relay, not the broker.
//
// Requests are prepared (and signed) before a load starts, so the broker's
// work per request is one frame written, one frame read and a short scan of
// the answer for its id and status.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "load/signer.hpp"

namespace relay::bench {

struct BrokerOptions {
  std::string relay_public_key;  // base64 of the relay identity's ed25519 public key
  std::uint64_t heartbeat_interval_ms = 60'000;
};

struct BrokerLoadResult {
  std::uint64_t ok = 0;      // answered with a `response` of status 200
  std::uint64_t failed = 0;  // another status, an `error`, or no answer in time
  double seconds = 0;
  double p50_us = 0, p99_us = 0;  // from queueing the request to reading its answer
  double broker_cpu_ms = 0;       // CPU time of the broker's thread during the load
  std::vector<std::uint32_t> latencies_ns;

  double per_second() const { return seconds > 0 ? static_cast<double>(ok) / seconds : 0; }
  // Adds a later load of the same case (percentiles over both).
  BrokerLoadResult& operator+=(const BrokerLoadResult& more);
};

class BenchBroker {
 public:
  // Listens on a free loopback port and serves one relay at a time.
  static Result<std::unique_ptr<BenchBroker>> start(BrokerOptions options);
  ~BenchBroker();
  BenchBroker(const BenchBroker&) = delete;
  BenchBroker& operator=(const BenchBroker&) = delete;

  std::uint16_t port() const;
  // Waits until a relay has logged in with a valid challenge signature.
  Status wait_logged_in(std::chrono::milliseconds limit);
  // `request` messages for signed GETs of `path`, ready to send; ids are the
  // broker's own.
  static std::vector<std::string> signed_requests(Signer& signer, std::string_view path, std::size_t count);
  // Sends `requests` keeping `in_flight` unanswered, until `duration` is over
  // or all are sent, then waits (bounded) for the answers still due.
  Result<BrokerLoadResult> run_load(std::vector<std::string> requests, unsigned in_flight,
                                    std::chrono::milliseconds duration);
  // Heartbeats received from the logged-in relay so far.
  std::uint64_t heartbeats() const;

  struct Impl;

 private:
  explicit BenchBroker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay::bench
