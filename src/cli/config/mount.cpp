#include "cli/config/mount.hpp"

#include <memory>

#include <CLI/CLI.hpp>

#include "cli/args.hpp"

namespace relay::cli::config {
namespace {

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

}  // namespace relay::cli::config
