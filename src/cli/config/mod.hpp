#pragma once
// The `config` command: read and change the settings file. Every change goes
// through `ConfigManager::update` (under the settings lock: load, change,
// validate, save) and is followed by `report_saved`.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"
#include "cli/config/keys.hpp"
#include "cli/config/mount.hpp"
#include "cli/mod.hpp"
#include "config/manager.hpp"
#include "error.hpp"
#include "plugins/mod.hpp"

namespace relay::cli::config {

struct ConfigSubcommand {
  struct Show { OutputFormat format = OutputFormat::human; };
  struct Get { keys::ConfigKey key = keys::ConfigKey::HueEnabled; };
  struct Set { keys::ConfigKey key = keys::ConfigKey::HueEnabled; std::string value; };
  struct Unset { keys::ConfigKey key = keys::ConfigKey::HueEnabled; };
  struct Enable { plugins::PluginKind plugin = plugins::PluginKind::audio; };
  struct Disable { plugins::PluginKind plugin = plugins::PluginKind::audio; };
  struct Mount { MountCommand command; };
  struct Path {};
  std::variant<Show, Get, Set, Unset, Enable, Disable, Mount, Path> value;
};

struct ConfigCommand {
  std::optional<ConfigSubcommand> subcommand;  // absent: `config` alone

  // Adds `config` with its optional subcommand to the root.
  static Definition<ConfigCommand> define(CLI::App& root);

  // Runs the subcommand; without one, the listing and a hint on standard error.
  static boost::asio::awaitable<Status> run(ConfigCommand command);
};

// "{name}  {path}  (read-only)", or "(read-write)".
std::string describe_mount(const relay::config::FilesystemMountConfig& mount);

// The listing of every setting: the file's path, the validation problem if
// any, then the six sections with their settings, mounts and broker link.
Status print_human(const relay::config::Config& config, const std::filesystem::path& path);

// After a saved change: "quorvane-relay serve is running; restart it to apply
// this change." on standard error when a `serve` of these settings may be
// running: something answers at the saved host and port, at those the
// settings held before the change (`before`), or at the address of the record
// `serve` leaves beside the settings file while that record's process exists
// (a record of a port the system chose is taken at its process's word). Each
// distinct address is probed once, all at once (500 ms at most). Never fails.
boost::asio::awaitable<void> report_saved(const relay::config::ConfigManager& manager,
                                          const relay::config::ServerConfig& before,
                                          const relay::config::Config& saved);

// `enable` and `disable`: sets the plugin's switch (saving even when unchanged)
// and prints "{label}: {state label}", with the hint to add a mount while one is needed.
boost::asio::awaitable<Status> switch_plugin(const relay::config::ConfigManager& manager, plugins::PluginKind plugin,
                                             bool on);

}  // namespace relay::cli::config
