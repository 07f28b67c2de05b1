#pragma once
// The `serve` command: its options and the address it listens on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cli/command.hpp"
#include "config/model.hpp"
#include "plugins/mod.hpp"
#include "error.hpp"

namespace relay::cli::serve {

struct ServeCommand {
  std::optional<std::string> host;   // --host: replaces server.host
  std::optional<std::uint16_t> port;  // --port: replaces server.port

  // Adds `serve` ("Start the HTTP server") with `--host` and `--port` to the root.
  static Definition<ServeCommand> define(CLI::App& root);

  // Starts the relay and serves; returns only with an error. From the moment
  // its listener is bound until then, its record (serve_record.hpp) stands
  // beside the settings file.
  static boost::asio::awaitable<Status> run(ServeCommand command);

  // The socket address to listen on: the given host and port, each falling back
  // to the configured one, read as an IP socket address literal ("127.0.0.1:8080",
  // "[::1]:8080"); no name is looked up. Otherwise "invalid socket address syntax".
  Result<boost::asio::ip::tcp::endpoint> effective_bind_addr(std::string_view configured_host,
                                                             std::uint16_t configured_port) const;
};

// The plugins `serve` builds for the settings, in kind order: the kinds that are on.
std::vector<std::unique_ptr<plugins::Plugin>> plugins_for_config(const ::relay::config::Config& config);

// Reads "IPv4:port" or "[IPv6]:port" (IPv6 may carry a numeric zone, "[fe80::1%2]:80").
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text);

}  // namespace relay::cli::serve
