#pragma once
// nginx as a reference server for the request-cost rows: Debian's package
// (`scripts/bootstrap bench` installs it), run by the bench itself from a
// generated configuration in a temporary folder: one process with one event
// loop, on a free loopback port, answering GET /health with `return 200` of
// a given body, access log off. As root it runs as nobody.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace relay::bench {

class NginxReference {
 public:
  // The installed nginx, if any.
  static std::optional<std::filesystem::path> binary();
  // Starts it answering `body` (JSON) to GET /health and waits until it does;
  // the error says why there is no reference (not installed, refused to start).
  static Result<std::unique_ptr<NginxReference>> start(std::string_view body);
  // Stops it (SIGTERM, then SIGKILL), reaps it and removes its folder.
  ~NginxReference();
  NginxReference(const NginxReference&) = delete;
  NginxReference& operator=(const NginxReference&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "nginx/1.22.1", from its Server header.
  const std::string& version() const { return version_; }

 private:
  NginxReference(pid_t pid, std::uint16_t port, std::filesystem::path dir) : pid_(pid), port_(port), dir_(std::move(dir)) {}
  pid_t pid_;
  std::uint16_t port_;
  std::filesystem::path dir_;
  std::string version_;
};

}  // namespace relay::bench
