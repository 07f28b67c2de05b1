#include "cli/config/mount.hpp"

#include <memory>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/args.hpp"
#include "cli/config/mod.hpp"
#include "config/json_binding.hpp"
#include "json/bind.hpp"
#include "platform/absolute_path.hpp"

namespace relay::cli::config {
namespace {

namespace settings = relay::config;

constexpr std::string_view kNoMounts = "No mounts. Add one with `quorvane-relay config mount add <name> <path>`.\n";

boost::asio::awaitable<Status> add(MountCommand::Add command, const settings::ConfigManager& manager) {
  RELAY_CO_TRY(path, platform::absolute_path(command.path));
  settings::FilesystemMountConfig mount{std::move(command.name), std::move(path), command.read_only};
  // Appended as given: the validation of the whole list refuses a bad one.
  settings::ServerConfig before;
  RELAY_CO_TRY(saved, manager.update([&](settings::Config& c) -> Status {
    before = c.server;
    c.filesystem.mounts.push_back(mount);
    return {};
  }));
  RELAY_CO_CHECK(write_stdout(fmt::format("Added mount {}\n", describe_mount(mount))));
  co_await report_saved(manager, before, saved);
  co_return Status{};
}

boost::asio::awaitable<Status> remove(const MountCommand::Remove& command, const settings::ConfigManager& manager) {
  settings::FilesystemMountConfig removed;
  settings::ServerConfig before;
  RELAY_CO_TRY(saved, manager.update([&](settings::Config& c) -> Status {
    before = c.server;
    RELAY_TRY(taken, c.filesystem.remove_mount(command.name));
    removed = std::move(taken);
    return {};
  }));
  RELAY_CO_CHECK(write_stdout(fmt::format("Removed mount {}\n", describe_mount(removed))));
  co_await report_saved(manager, before, saved);
  co_return Status{};
}

boost::asio::awaitable<Status> list(const MountCommand::List& command, const settings::ConfigManager& manager) {
  RELAY_CO_TRY(config, manager.load());
  const auto& mounts = config.filesystem.mounts;
  if (command.format == OutputFormat::json) {
    RELAY_CO_TRY(value, json::to_value(mounts));
    co_return write_stdout(json::to_pretty(value) + "\n");
  }
  if (mounts.empty()) co_return write_stdout(kNoMounts);
  std::string out;
  for (const auto& mount : mounts) out += describe_mount(mount) + "\n";
  co_return write_stdout(out);
}

struct Parsed {
  MountCommand::Add add;
  MountCommand::Remove remove;
  MountCommand::List list;
};

}  // namespace

Definition<MountCommand> MountCommand::define(CLI::App& config) {
  auto* app = config.add_subcommand("mount", "Manage the directories the filesystem and coding-agent plugins work in");
  app->require_subcommand(1);
  auto p = std::make_shared<Parsed>();

  auto* add = app->add_subcommand("add", "Expose a directory under a name");
  add->add_option("NAME", p->add.name, "Lower case letters, digits, '-' and '_'")->type_name("")->required();
  args::add_value(*add, "PATH", "PATH", "An existing directory; a relative path is taken from the current directory",
                  [p](const std::string& text) -> std::optional<std::string> {
                    if (text.empty()) return "a value is required but none was supplied";
                    p->add.path = text;
                    return std::nullopt;
                  });
  args::add_flag(*add, "--read-only", p->add.read_only, "Refuse writes, edits, moves, and deletes inside it");

  auto* remove = app->add_subcommand("remove", "Stop exposing a directory");
  remove->add_option("NAME", p->remove.name)->type_name("")->required();

  auto* list = app->add_subcommand("list", "List the configured mounts");
  args::add_output_format(*list, p->list.format);

  return {app, [=]() -> MountCommand {
            if (app->got_subcommand(add)) return {p->add};
            if (app->got_subcommand(remove)) return {p->remove};
            return {p->list};
          }};
}

boost::asio::awaitable<Status> MountCommand::run(MountCommand command, const settings::ConfigManager& manager) {
  if (auto* c = std::get_if<Add>(&command.subcommand)) co_return co_await add(std::move(*c), manager);
  if (auto* c = std::get_if<Remove>(&command.subcommand)) co_return co_await remove(*c, manager);
  co_return co_await list(std::get<List>(command.subcommand), manager);
}

}  // namespace relay::cli::config
