#pragma once
// The root of the command line: its six commands, the parse that chooses one,
// the logging filter it implies, and the dispatch that runs it.

#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/config/mod.hpp"
#include "cli/dynamic.hpp"
#include "cli/hue.hpp"
#include "cli/keys.hpp"
#include "cli/serve.hpp"
#include "cli/status.hpp"
#include "error.hpp"
#include "logging.hpp"

namespace relay::cli {

// One alternative per command, in the order of the help text.
using CliCommand = std::variant<serve::ServeCommand, keys::KeysCommand, dynamic::DynamicCommand,
                                hue::HueCommand, status::StatusCommand, config::ConfigCommand>;

struct Cli {
  CliCommand command;

  // A parse that runs no command: what to print on each stream and the exit
  // status (0 for help and version, 2 for usage errors).
  struct Exit {
    int status = 0;
    std::string out;
    std::string err;
  };

  // Parses the arguments that follow the program name.
  static std::variant<Cli, Exit> parse_args(std::vector<std::string> args);
};

// The filter from RUST_LOG when it holds a valid one; else "info" for `serve`
// and "warn" for every other command.
log::Filter default_log_filter(const CliCommand& command);

// Runs the chosen command to completion; its result is passed on unchanged.
boost::asio::awaitable<Status> run(CliCommand command);

// The asynchronous main body: TLS set-up, parse, logging, dispatch. Returns the
// exit status after printing what goes with it ("Error: " and the report for a
// failed command).
boost::asio::awaitable<int> async_main(std::vector<std::string> args);

}  // namespace relay::cli
