#include "cli/status.hpp"

#include <memory>

#include <CLI/CLI.hpp>

#include "cli/args.hpp"

namespace relay::cli::status {

Definition<StatusCommand> StatusCommand::define(CLI::App& root) {
  auto* app = root.add_subcommand("status", "Show relay configuration, plugins, and paired state");
  auto parsed = std::make_shared<StatusCommand>();
  args::add_output_format(*app, parsed->format);
  return {app, [parsed] { return *parsed; }};
}

boost::asio::awaitable<Status> StatusCommand::run(StatusCommand) {
  co_return fail("the status command is not available in this build yet");
}

}  // namespace relay::cli::status
