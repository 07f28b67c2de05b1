#include "cli/config/mod.hpp"

#include <memory>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/args.hpp"

namespace relay::cli::config {
namespace {

// The settings keys the parser offers, in their fixed order, with the
// description shown for each.
// TODO: take these from keys::ConfigKey once it exists.
constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
    {"hue.enabled", "Control Hue lights, rooms, and scenes through the paired bridge."},
    {"filesystem.enabled", "Read and write files inside the configured mounts."},
    {"opencode_acp.enabled", "Run coding-agent sessions inside the configured mounts."},
    {"audio.enabled", "Play audio clips on this machine's speakers."},
    {"shell.enabled", "Run commands with your default shell inside the configured mounts."},
    {"server.host", "Address the API binds to. 0.0.0.0 listens on every interface."},
    {"server.port", "Port the API listens on."},
    {"server.allowed_origins", "Comma-separated CORS origins. Empty allows every origin."},
    {"server.tls_cert_path", "TLS certificate file. With a key, the API serves HTTPS."},
    {"server.tls_key_path", "TLS private key file. With a certificate, the API serves HTTPS."},
    {"opencode_acp.agent", "The coding agent every session runs: opencode or omp (Oh My Pi)."},
    {"opencode_acp.opencode.command", "OpenCode executable, by name on PATH or as a full path."},
    {"opencode_acp.opencode.args", "Comma-separated arguments that start OpenCode in ACP mode."},
    {"opencode_acp.omp.command", "Oh My Pi executable, by name on PATH or as a full path."},
    {"opencode_acp.omp.args", "Comma-separated arguments that start Oh My Pi in ACP mode."},
    {"opencode_acp.max_sessions",
     "Most coding agents running at once. Sessions stay open until closed. At least 1."},
    {"audio.max_clip_bytes", "Largest clip accepted, in bytes. 65536 to 16777216."},
    {"audio.max_concurrent_clips", "Most clips playing at once. 1 to 32."},
};

const std::vector<std::string> kPlugins = {"audio", "filesystem", "hue", "opencode_acp", "shell"};

std::string keys_help() {
  std::string help = "One of:";
  for (const auto& [name, description] : kKeys) help += fmt::format("\n  {:<30} {}", name, description);
  return help;
}

void add_key(CLI::App& app, std::string& out) {
  std::vector<std::string> names;
  for (const auto& entry : kKeys) names.emplace_back(entry.first);
  auto* option = args::add_choice(app, "KEY", "KEY", keys_help(), names,
                                  [&out, names](std::size_t i) { out = names[i]; });
  option->type_name("");
}

void add_plugin(CLI::App& app, std::string& out) {
  args::add_choice(app, "PLUGIN", "PLUGIN", "", kPlugins, [&out](std::size_t i) { out = kPlugins[i]; });
}

struct Parsed {
  ConfigSubcommand::Show show;
  ConfigSubcommand::Get get;
  ConfigSubcommand::Set set;
  ConfigSubcommand::Unset unset;
  ConfigSubcommand::Enable enable;
  ConfigSubcommand::Disable disable;
};

}  // namespace

Definition<ConfigCommand> ConfigCommand::define(CLI::App& root) {
  auto* app =
      root.add_subcommand("config", "Read and change relay settings; opens an editor when run in a terminal");
  app->require_subcommand(0, 1);
  auto p = std::make_shared<Parsed>();

  auto* show = app->add_subcommand("show", "Print every setting");
  args::add_output_format(*show, p->show.format);

  auto* get = app->add_subcommand("get", "Print one setting's value");
  add_key(*get, p->get.key);

  auto* set = app->add_subcommand("set", "Change one setting. Lists are comma-separated; an empty path unsets it");
  add_key(*set, p->set.key);
  set->add_option("VALUE", p->set.value)->type_name("")->required();

  auto* unset = app->add_subcommand("unset", "Put one setting back to its default");
  add_key(*unset, p->unset.key);

  auto* enable = app->add_subcommand("enable", "Turn a plugin on");
  add_plugin(*enable, p->enable.plugin);

  auto* disable = app->add_subcommand("disable", "Turn a plugin off");
  add_plugin(*disable, p->disable.plugin);

  auto mount = MountCommand::define(*app);

  auto* path = app->add_subcommand("path", "Print the path of the config file");

  return {app, [=]() -> ConfigCommand {
            auto with = [](auto sub) { return ConfigCommand{ConfigSubcommand{std::move(sub)}}; };
            if (app->got_subcommand(show)) return with(p->show);
            if (app->got_subcommand(get)) return with(p->get);
            if (app->got_subcommand(set)) return with(p->set);
            if (app->got_subcommand(unset)) return with(p->unset);
            if (app->got_subcommand(enable)) return with(p->enable);
            if (app->got_subcommand(disable)) return with(p->disable);
            if (app->got_subcommand(mount.app)) return with(ConfigSubcommand::Mount{mount.parsed()});
            if (app->got_subcommand(path)) return with(ConfigSubcommand::Path{});
            return ConfigCommand{};
          }};
}

boost::asio::awaitable<Status> ConfigCommand::run(ConfigCommand) {
  co_return fail("the config command is not available in this build yet");
}

}  // namespace relay::cli::config
