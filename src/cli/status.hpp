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

  // Prints the status report.
  static boost::asio::awaitable<Status> run(StatusCommand command);
};

}  // namespace relay::cli::status
