#pragma once
// The `config` command: read and change the settings file.

#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"
#include "cli/config/mount.hpp"
#include "cli/mod.hpp"
#include "error.hpp"

namespace relay::cli::config {

struct ConfigSubcommand {
  struct Show { OutputFormat format = OutputFormat::human; };
  struct Get { std::string key; };                     // a settings key's dotted name
  struct Set { std::string key; std::string value; };
  struct Unset { std::string key; };
  struct Enable { std::string plugin; };               // a plugin kind's name
  struct Disable { std::string plugin; };
  struct Mount { MountCommand command; };
  struct Path {};
  std::variant<Show, Get, Set, Unset, Enable, Disable, Mount, Path> value;
};

struct ConfigCommand {
  std::optional<ConfigSubcommand> subcommand;  // absent: `config` alone

  // Adds `config` with its optional subcommand to the root.
  static Definition<ConfigCommand> define(CLI::App& root);

  // Runs the subcommand, or the editor / the listing without one.
  static boost::asio::awaitable<Status> run(ConfigCommand command);
};

}  // namespace relay::cli::config
