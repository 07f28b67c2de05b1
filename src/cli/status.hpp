#pragma once
// The `status` command: a one-shot report of the installed relay.

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"
#include "cli/mod.hpp"
#include "error.hpp"

namespace relay::cli::status {

struct StatusCommand {
  OutputFormat format = OutputFormat::human;  // --format

  // Adds `status` ("Show relay configuration, plugins, and paired state") to the root.
  static Definition<StatusCommand> define(CLI::App& root);

  // Reads the settings (validation failures are reported, not fatal), the key
  // bindings and the stored Hue bridge, probes the API address, and prints the
  // report for people or as JSON. A failure to read leaves standard output empty.
  static boost::asio::awaitable<Status> run(StatusCommand command);
};

}  // namespace relay::cli::status
