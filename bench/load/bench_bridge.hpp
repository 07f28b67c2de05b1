#pragma once
// A Hue bridge for benchmarks: HTTPS on 127.0.0.2 with a certificate that
// names its bridge id, issued by a CA of its own (made by the openssl tool),
// answering the light reads and the light command from fixed bodies on two
// threads of its own: cheap enough that a load through it measures its
// clients, not the bridge.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "error.hpp"

namespace relay::bench {

class BenchBridge {
 public:
  // Writes its CA and certificate into `dir` and listens on a free port; every
  // request must carry `app_key` in "hue-application-key".
  static Result<std::unique_ptr<BenchBridge>> start(const std::filesystem::path& dir, std::string app_key);
  ~BenchBridge();
  BenchBridge(const BenchBridge&) = delete;
  BenchBridge& operator=(const BenchBridge&) = delete;

  std::uint16_t port() const;
  // The CA that issued its certificate (PEM), for the client's trust.
  const std::filesystem::path& ca_file() const;
  // The id its certificate names ("ecb5fafffe0a1b2c").
  static std::string bridge_id();
  // Requests answered so far, TLS handshakes completed so far (one per
  // connection), and the CPU time its threads used.
  std::uint64_t requests() const;
  std::uint64_t handshakes() const;
  double cpu_ms() const;

  struct Impl;

 private:
  explicit BenchBridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay::bench
