#pragma once
// The built `quorvane-relay serve` running as a child process on a loopback port.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"
#include "load/temp_home.hpp"

namespace relay::bench {

class RelayProcess {
 public:
  // Starts the server with HOME and XDG_CONFIG_HOME inside `home` (its output
  // goes to a log file there) and waits until GET /health answers 200. With
  // `cpu`, the server and all its threads run on that one core only.
  static Result<RelayProcess> start(const TempHome& home, std::chrono::seconds ready_within,
                                    std::optional<unsigned> cpu = std::nullopt);

  RelayProcess(RelayProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), port_(other.port_), log_(std::move(other.log_)) {}
  RelayProcess& operator=(RelayProcess&&) = delete;
  RelayProcess(const RelayProcess&) = delete;
  // Stops the server (SIGTERM, then SIGKILL) and reaps it.
  ~RelayProcess();

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The last lines the server wrote, for error reports.
  std::string log_tail() const;
  // True while the child has not exited.
  bool running();

 private:
  RelayProcess(pid_t pid, std::uint16_t port, std::filesystem::path log) : pid_(pid), port_(port), log_(std::move(log)) {}

  pid_t pid_;
  std::uint16_t port_;
  std::filesystem::path log_;
};

// The path of the relay binary this bench was built with.
std::filesystem::path relay_binary();

// A loopback port nobody listens on right now (a server binds it a moment later).
Result<std::uint16_t> free_loopback_port();
// The whole answer to GET /health on the loopback port, head and body, when it is 200.
std::optional<std::string> health_answer(std::uint16_t port);
// Its head alone, each line ending in "\r\n".
std::optional<std::string> health_head(std::uint16_t port);

}  // namespace relay::bench
