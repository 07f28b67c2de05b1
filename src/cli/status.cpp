#include "cli/status.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/args.hpp"
#include "cli/serve.hpp"
#include "config/manager.hpp"
#include "json/bind.hpp"
#include "plugins/hue/pairing.hpp"
#include "plugins/mod.hpp"
#include "util/ip.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace relay::cli::status {
namespace {

using plugins::PluginKind;
using plugins::PluginState;

// Everything the report shows, gathered before anything is printed.
struct Report {
  std::string config_path;  // both paths as text, lossily where not valid Unicode
  std::optional<std::string> config_error;
  std::string state_path;
  std::string host;
  std::uint16_t port = 0;
  std::string_view scheme;
  bool listening = false;
  std::vector<std::string> plugin_names;
  std::array<PluginState, plugins::kAllKinds.size()> states{};
  bool dynamic_enabled = false;
  std::optional<std::string> workspace_id;
  std::optional<plugins::hue::StoredBridge> bridge;
  std::uint64_t active = 0;
  std::uint64_t revoked = 0;
};

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

std::string json_time(util::UtcTime t) { return util::format_rfc3339(t, util::TimeStyle::z_auto); }

std::string human(const Report& r) {
  auto line = [](std::string_view label, std::string_view value) {
    return fmt::format("  {:<13}{}\n", label, value);
  };
  std::string out = "Quorvane Relay " RELAY_VERSION "\n\n";
  out += line("Config:", r.config_path);
  if (r.config_error) out += fmt::format("{:15}invalid ({})\n", "", *r.config_error);
  out += line("State:", r.state_path);
  out += line("API:", fmt::format("{}:{} ({}) \u2014 {}", r.host, r.port, r.scheme,
                                  r.listening ? "listening" : "not listening"));
  for (std::size_t i = 0; i < plugins::kAllKinds.size(); ++i) {
    out += fmt::format("  {:<12} {:<13} {}\n", i == 0 ? "Plugins:" : "", plugins::label(plugins::kAllKinds[i]),
                       plugins::state_label(r.states[i]));
  }
  std::string dynamic = !r.dynamic_enabled ? "disabled"
                        : r.workspace_id   ? fmt::format("enabled, workspace {}", *r.workspace_id)
                                           : "enabled, no workspace paired";
  out += line("Dynamic:", dynamic);
  std::string bridge = r.bridge ? fmt::format("{} ({})", util::ip_text(r.bridge->ip_address),
                                              r.bridge->bridge_id.value_or("unknown"))
                                : "not paired";
  out += line("Hue bridge:", bridge);
  out += line("Keys:", fmt::format("{} active, {} revoked", r.active, r.revoked));
  return out;
}

std::string json_text(const Report& r) {
  json::Value out = json::Value::object();
  out["version"] = RELAY_VERSION;
  out["config_path"] = r.config_path;
  out["config_error"] = optional_text(r.config_error);
  out["state_path"] = r.state_path;
  out["host"] = r.host;
  out["port"] = r.port;
  out["scheme"] = std::string(r.scheme);
  out["listening"] = r.listening;
  out["plugins"] = json::Value::array();
  for (const auto& name : r.plugin_names) out["plugins"].push_back(name);
  json::Value states = json::Value::object();
  for (std::size_t i = 0; i < plugins::kAllKinds.size(); ++i)
    states[std::string(plugins::tag(plugins::kAllKinds[i]))] = std::string(plugins::to_string(r.states[i]));
  out["plugin_states"] = std::move(states);
  out["dynamic"] = {{"enabled", r.dynamic_enabled}, {"workspace_id", optional_text(r.workspace_id)}};
  if (r.bridge) {
    const auto& b = *r.bridge;
    out["hue_bridge"] = {
        {"ip_address", util::ip_text(b.ip_address)},
        {"bridge_id", optional_text(b.bridge_id)},
        {"paired_at", json_time(b.paired_at)},
        {"last_connected_at", b.last_connected_at ? json::Value(json_time(*b.last_connected_at)) : json::Value(nullptr)},
    };
  } else {
    out["hue_bridge"] = nullptr;
  }
  out["keys"] = {{"active", r.active}, {"revoked", r.revoked}};
  return json::to_pretty(out) + "\n";
}

// Steps that can fail come first, so a failure leaves standard output empty.
boost::asio::awaitable<Result<Report>> gather() {
  Report r;
  RELAY_CO_TRY(manager, config::ConfigManager::for_default_path());
  RELAY_CO_TRY(settings, manager.load());
  r.config_path = util::path_lossy(manager.path());
  if (auto valid = settings.validate(); !valid) r.config_error = valid.error().message();

  RELAY_CO_TRY(store, co_await open_key_store());
  RELAY_CO_TRY(bindings, co_await store.list_key_bindings());
  for (const auto& binding : bindings) {
    if (binding.revoked_at) ++r.revoked;
    else ++r.active;
  }

  auto bridge = co_await plugins::hue::HueBridgeStore(store.pool()).get_bridge();
  if (!bridge) co_return fail(bridge.error().to_error());
  r.bridge = std::move(*bridge);

  r.state_path = util::path_lossy(default_db_path());
  r.host = settings.server.host;
  r.port = settings.server.port;
  r.scheme = settings.server.tls_cert_path && settings.server.tls_key_path ? "https" : "http";
  r.listening = co_await port_open(r.host, r.port);
  // Built as `serve` would and dropped uninitialised: only their names are wanted.
  for (const auto& plugin : serve::plugins_for_config(settings)) r.plugin_names.emplace_back(plugin->name());
  for (std::size_t i = 0; i < plugins::kAllKinds.size(); ++i)
    r.states[i] = plugins::state_of(plugins::kAllKinds[i], settings);
  r.dynamic_enabled = settings.dynamic.enabled;
  r.workspace_id = settings.dynamic.workspace_id;
  co_return r;
}

}  // namespace

Definition<StatusCommand> StatusCommand::define(CLI::App& root) {
  auto* app = root.add_subcommand("status", "Show relay configuration, plugins, and paired state");
  auto parsed = std::make_shared<StatusCommand>();
  args::add_output_format(*app, parsed->format);
  return {app, [parsed] { return *parsed; }};
}

boost::asio::awaitable<Status> StatusCommand::run(StatusCommand command) {
  RELAY_CO_TRY(report, co_await gather());
  co_return write_stdout(command.format == OutputFormat::json ? json_text(report) : human(report));
}

}  // namespace relay::cli::status
