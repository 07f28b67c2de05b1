#pragma once
// The `config mount` subcommands: the directories the plugins work in.

#include <filesystem>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"
#include "cli/mod.hpp"
#include "config/manager.hpp"
#include "error.hpp"

namespace relay::cli::config {

struct MountCommand {
  struct Add {
    std::string name;
    std::filesystem::path path;  // as typed; made absolute when the command runs
    bool read_only = false;
  };
  struct Remove {
    std::string name;
  };
  struct List {
    OutputFormat format = OutputFormat::human;
  };
  std::variant<Add, Remove, List> subcommand;

  // Adds `mount` with its required subcommand under `config`.
  static Definition<MountCommand> define(CLI::App& config);

  // add: appends the mount (its path made absolute), validated with all the
  // others, and prints "Added mount {}"; remove: "Removed mount {}"; list:
  // the mounts, one per line, or as a JSON array.
  static boost::asio::awaitable<Status> run(MountCommand command, const relay::config::ConfigManager& manager);
};

}  // namespace relay::cli::config
