#include "cli/config/mod.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cli/args.hpp"
#include "cli/config/tui.hpp"
#include "cli/serve_record.hpp"
#include "platform/terminal.hpp"

namespace relay::cli::config {
namespace {

namespace settings = relay::config;
using keys::ConfigKey;
using keys::Section;

constexpr std::string_view kEditorHint = "\nRun `quorvane-relay config` in a terminal to edit these interactively.\n";
constexpr std::string_view kRestartHint = "quorvane-relay serve is running; restart it to apply this change.\n";
constexpr std::string_view kAddMountHint = "Add one with `quorvane-relay config mount add <name> <path>`.\n";

std::string keys_help() {
  std::string help = "One of:";
  for (ConfigKey key : ConfigKey::ALL) help += fmt::format("\n  {:<30} {}", key.name(), key.description());
  return help;
}

void add_key(CLI::App& app, ConfigKey& out) {
  std::vector<std::string> names;
  for (ConfigKey key : ConfigKey::ALL) names.emplace_back(key.name());
  auto* option = args::add_choice(app, "KEY", "KEY", keys_help(), std::move(names),
                                  [&out](std::size_t i) { out = ConfigKey::ALL[i]; });
  option->type_name("");
}

void add_plugin(CLI::App& app, plugins::PluginKind& out) {
  std::vector<std::string> names;
  for (auto kind : plugins::kAllKinds) names.emplace_back(plugins::tag(kind));
  args::add_choice(app, "PLUGIN", "PLUGIN", "", std::move(names),
                   [&out](std::size_t i) { out = plugins::kAllKinds[i]; });
}

struct Parsed {
  ConfigSubcommand::Show show;
  ConfigSubcommand::Get get;
  ConfigSubcommand::Set set;
  ConfigSubcommand::Unset unset;
  ConfigSubcommand::Enable enable;
  ConfigSubcommand::Disable disable;
};

std::string setting_line(std::string_view name, std::string_view value) {
  return fmt::format("  {:<30} {}\n", name, value);
}

std::string listing(const settings::Config& config, const std::filesystem::path& path) {
  std::string out = fmt::format("Config: {}\n", path.string());
  if (auto valid = config.validate(); !valid) out += fmt::format("        invalid ({})\n", valid.error().message());
  for (Section section : Section::ALL) {
    out += fmt::format("\n{}\n", section.title());
    switch (section.id()) {
      case Section::Plugins:
        for (ConfigKey key : section.keys()) {
          auto state = plugins::state_of(*key.plugin(), config);
          out += setting_line(key.name(), fmt::format("{:<6} {}", key.value(config), plugins::state_label(state)));
        }
        break;
      case Section::Mounts:
        if (config.filesystem.mounts.empty()) out += "  (none)\n";
        for (const auto& mount : config.filesystem.mounts) out += fmt::format("  {}\n", describe_mount(mount));
        break;
      case Section::Dynamic:
        out += "  managed by `quorvane-relay dynamic pair`\n";
        out += fmt::format("  enabled       {}\n", config.dynamic.enabled);
        if (config.dynamic.workspace_id) out += fmt::format("  workspace     {}\n", *config.dynamic.workspace_id);
        break;
      default:
        for (ConfigKey key : section.keys()) {
          auto value = key.value(config);
          out += setting_line(key.name(), value.empty() ? "(not set)" : value);
        }
        break;
    }
  }
  return out;
}

struct Address {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Address&) const = default;
};

// True when something answers at one of `addresses`, each probed once and all
// at once, so the whole takes no longer than one probe.
boost::asio::awaitable<bool> any_port_open(std::vector<Address> addresses) {
  namespace asio = boost::asio;
  std::vector<Address> distinct;
  for (auto& address : addresses)
    if (std::find(distinct.begin(), distinct.end(), address) == distinct.end()) distinct.push_back(std::move(address));
  auto ex = co_await asio::this_coro::executor;
  using Probe = decltype(asio::co_spawn(ex, port_open({}, 0), asio::deferred));
  std::vector<Probe> probes;
  for (auto& address : distinct)
    probes.push_back(asio::co_spawn(ex, port_open(std::move(address.host), address.port), asio::deferred));
  auto [order, thrown, open] = co_await asio::experimental::make_parallel_group(std::move(probes))
                                   .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (std::size_t i = 0; i < open.size(); ++i)
    if (!thrown[i] && open[i]) co_return true;
  co_return false;  // a probe that threw found nothing either
}

// Whether a `serve` of the settings of `manager` may be running: something
// answers at one of `configured`, or at the address of a record whose process
// exists (nothing answering there: the id has passed to another process).
boost::asio::awaitable<bool> serve_answers(const settings::ConfigManager& manager, std::vector<Address> configured) {
  if (auto record = serve::read_live_record(serve::record_path(manager.path())))
    configured.push_back({record->probe_host(), record->port});
  co_return co_await any_port_open(std::move(configured));
}

boost::asio::awaitable<Status> alone(const settings::ConfigManager& manager) {
  RELAY_CO_TRY(config, manager.load());
  if (platform::interactive_terminal()) {
    // Named: g++ 12 cannot take a braced list as an argument inside a coroutine.
    std::vector<Address> configured{{config.server.host, config.server.port}};
    const bool server_running = co_await serve_answers(manager, std::move(configured));
    co_return tui::run(manager, server_running);
  }
  RELAY_CO_CHECK(print_human(config, manager.path()));
  (void)write_stderr(kEditorHint);
  co_return Status{};
}

boost::asio::awaitable<Status> show(const settings::ConfigManager& manager, OutputFormat format) {
  RELAY_CO_TRY(config, manager.load());
  if (format == OutputFormat::human) co_return print_human(config, manager.path());
  RELAY_CO_TRY(text, settings::to_text(config));
  co_return write_stdout(text + "\n");
}

boost::asio::awaitable<Status> get(const settings::ConfigManager& manager, ConfigKey key) {
  RELAY_CO_TRY(config, manager.load());
  co_return write_stdout(key.value(config) + "\n");
}

boost::asio::awaitable<Status> set(const settings::ConfigManager& manager, ConfigKey key, const std::string& value) {
  settings::ServerConfig before;
  RELAY_CO_TRY(saved, manager.update([&](settings::Config& c) {
    before = c.server;
    return key.set(c, value);
  }));
  RELAY_CO_CHECK(write_stdout(fmt::format("{} = {}\n", key.name(), key.value(saved))));
  co_await report_saved(manager, before, saved);
  co_return Status{};
}

boost::asio::awaitable<Status> unset(const settings::ConfigManager& manager, ConfigKey key) {
  settings::ServerConfig before;
  RELAY_CO_TRY(saved, manager.update([&](settings::Config& c) -> Status {
    before = c.server;
    key.reset(c);
    return {};
  }));
  RELAY_CO_CHECK(write_stdout(fmt::format("{} = {} (default)\n", key.name(), key.value(saved))));
  co_await report_saved(manager, before, saved);
  co_return Status{};
}

boost::asio::awaitable<Status> dispatch(const settings::ConfigManager& manager, ConfigSubcommand command) {
  using S = ConfigSubcommand;
  if (auto* c = std::get_if<S::Show>(&command.value)) co_return co_await show(manager, c->format);
  if (auto* c = std::get_if<S::Get>(&command.value)) co_return co_await get(manager, c->key);
  if (auto* c = std::get_if<S::Set>(&command.value)) co_return co_await set(manager, c->key, c->value);
  if (auto* c = std::get_if<S::Unset>(&command.value)) co_return co_await unset(manager, c->key);
  if (auto* c = std::get_if<S::Enable>(&command.value)) co_return co_await switch_plugin(manager, c->plugin, true);
  if (auto* c = std::get_if<S::Disable>(&command.value)) co_return co_await switch_plugin(manager, c->plugin, false);
  if (auto* c = std::get_if<S::Mount>(&command.value))
    co_return co_await MountCommand::run(std::move(c->command), manager);
  // `path`: nothing is loaded, created or written.
  co_return write_stdout(manager.path().string() + "\n");
}

}  // namespace

Definition<ConfigCommand> ConfigCommand::define(CLI::App& root) {
  auto* app = root.add_subcommand("config",
                                  "Read and change relay settings. With no subcommand in a terminal, opens an editor");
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

boost::asio::awaitable<Status> ConfigCommand::run(ConfigCommand command) {
  RELAY_CO_TRY(path, settings::ConfigManager::default_path());
  settings::ConfigManager manager(std::move(path));
  if (!command.subcommand) co_return co_await alone(manager);
  co_return co_await dispatch(manager, std::move(*command.subcommand));
}

std::string describe_mount(const settings::FilesystemMountConfig& mount) {
  return fmt::format("{}  {}  ({})", mount.name, mount.path.string(), mount.read_only ? "read-only" : "read-write");
}

Status print_human(const settings::Config& config, const std::filesystem::path& path) {
  return write_stdout(listing(config, path));
}

boost::asio::awaitable<void> report_saved(const settings::ConfigManager& manager, const settings::ServerConfig& before,
                                          const settings::Config& saved) {
  std::vector<Address> configured{{saved.server.host, saved.server.port}, {before.host, before.port}};
  bool running = co_await serve_answers(manager, std::move(configured));
  if (running) (void)write_stderr(kRestartHint);
}

boost::asio::awaitable<Status> switch_plugin(const settings::ConfigManager& manager, plugins::PluginKind plugin,
                                             bool on) {
  settings::ServerConfig before;
  RELAY_CO_TRY(saved, manager.update([&](settings::Config& c) -> Status {
    before = c.server;
    plugins::set_enabled(plugin, c, on);
    return {};
  }));
  auto state = plugins::state_of(plugin, saved);
  std::string out = fmt::format("{}: {}\n", plugins::label(plugin), plugins::state_label(state));
  if (state == plugins::PluginState::needs_mount) out += kAddMountHint;
  RELAY_CO_CHECK(write_stdout(out));
  co_await report_saved(manager, before, saved);
  co_return Status{};
}

}  // namespace relay::cli::config
