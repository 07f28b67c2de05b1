#pragma once
// The `config mount` subcommands: the directories the plugins work in.

#include <filesystem>
#include <string>
#include <variant>

#include "cli/command.hpp"
#include "cli/mod.hpp"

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
};

}  // namespace relay::cli::config
