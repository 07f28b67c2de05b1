#pragma once
// A closed-loop HTTP/1.1 load client over loopback keep-alive connections:
// each connection has one request in flight and sends the next as soon as the
// answer is in.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"

namespace relay::bench {

// The requests the connections send, shared by all of them.
class RequestFeed {
 public:
  // The same request as often as asked.
  static RequestFeed repeating(std::string request);
  // Each request once, in order; the feed is empty after the last.
  static RequestFeed once_each(std::vector<std::string> requests);

  // The next request, or null when the feed is empty. Thread-safe.
  const std::string* next();
  // Requests handed out so far (at most their number for `once_each`).
  std::size_t taken() const;

 private:
  RequestFeed(std::vector<std::string> requests, bool repeat) : requests_(std::move(requests)), repeat_(repeat) {}
  std::vector<std::string> requests_;
  bool repeat_;
  std::atomic<std::size_t> next_{0};
};

struct LoadResult {
  std::uint64_t ok = 0;      // answered 200
  std::uint64_t failed = 0;  // another status, or the connection broke
  double seconds = 0;        // from start until the last connection stopped
  double p50_us = 0;         // latency of answered requests, send to last byte
  double p99_us = 0;
  std::vector<std::uint32_t> latencies_ns;  // of the answered requests, unordered

  double per_second() const { return seconds > 0 ? static_cast<double>(ok) / seconds : 0; }
  // Adds a later run of the same case: counts and times add up, the
  // percentiles are those of both runs' latencies together.
  LoadResult& operator+=(const LoadResult& more);
};

// The latency at `fraction` (0.5 for the median) of `values`, in microseconds; reorders them.
double percentile_us(std::vector<std::uint32_t>& values, double fraction);

class LoadClient {
 public:
  // Opens `connections` connections to 127.0.0.1:`port`, served by up to `threads` client threads.
  static Result<LoadClient> connect(std::uint16_t port, unsigned connections, unsigned threads);

  LoadClient(LoadClient&&) noexcept;
  LoadClient& operator=(LoadClient&&) noexcept;
  ~LoadClient();

  // Sends requests from `feed` on every live connection until `duration` is
  // over or the feed is empty; a connection that breaks stays out of later runs.
  LoadResult run(RequestFeed& feed, std::chrono::milliseconds duration);

  // Connections still open.
  unsigned live_connections() const;

  struct Impl;

 private:
  explicit LoadClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Clients as a user's relay meets them, at low load: each a thread of its own
// with its own keep-alive connection and blocking calls, which sends one
// request, waits for the whole answer and pauses before the next, so the
// server is idle whenever a request comes.
class WaitingClients {
 public:
  static Result<WaitingClients> connect(std::uint16_t port, unsigned clients, std::chrono::microseconds pause);

  WaitingClients(WaitingClients&&) noexcept;
  WaitingClients& operator=(WaitingClients&&) noexcept;
  ~WaitingClients();

  // As LoadClient::run: until `duration` is over or the feed is empty; a
  // connection that breaks (or waits 10 s for an answer) stays out of later runs.
  LoadResult run(RequestFeed& feed, std::chrono::milliseconds duration);
  unsigned live_connections() const;

  struct Impl;

 private:
  explicit WaitingClients(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay::bench
