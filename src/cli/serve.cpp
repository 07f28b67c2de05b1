#include "cli/serve.hpp"

#include <memory>

#include <CLI/CLI.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "cli/args.hpp"
#include "cli/serve_record.hpp"
#include "config/manager.hpp"
#include "dynamic_connector/connector.hpp"
#include "events/delivery.hpp"
#include "logging.hpp"
#include "platform/blocking.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/spawner.hpp"
#include "plugins/audio/plugin.hpp"
#include "plugins/filesystem/mod.hpp"
#include "plugins/hue/mod.hpp"
#include "plugins/opencode_acp/mod.hpp"
#include "plugins/shell/mod.hpp"
#include "server/router.hpp"
#include "server/start.hpp"
#include "state/shared_state.hpp"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace relay::cli::serve {

namespace {
constexpr std::string_view kTarget = "quorvane_relay::cli::serve";
}  // namespace
namespace {

using boost::asio::ip::tcp;

std::optional<std::uint16_t> read_port(std::string_view text) {
  auto n = args::parse_decimal(text, 65535);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

// Writes the record of the listener bound at `bound` into `held`, on the
// blocking pool: a slow disk holds up no worker.
boost::asio::awaitable<void> publish_record(std::filesystem::path path, tcp::endpoint bound,
                                            std::optional<PublishedRecord>* held) {
  auto publish = [path, bound] { return PublishedRecord::publish(path, bound); };
  auto published = std::move(*co_await platform::run_blocking(std::move(publish)));
  if (!published) {
    RELAY_WARN(kTarget, fmt::format("cannot record the address served: {}", published.error().message()),
               log::field("path", path.string()));
    co_return;
  }
  held->emplace(std::move(*published));
}

}  // namespace

std::optional<tcp::endpoint> parse_socket_addr(std::string_view text) {
  if (text.starts_with('[')) {
    std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    auto port = read_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    std::uint32_t scope = 0;
    if (std::size_t pct = inside.find('%'); pct != std::string_view::npos) {
      auto n = args::parse_decimal(inside.substr(pct + 1), 0xFFFFFFFFu);
      if (!n) return std::nullopt;
      scope = static_cast<std::uint32_t>(*n);
      inside = inside.substr(0, pct);
    }
    boost::asio::ip::address_v6::bytes_type bytes{};
    if (inet_pton(AF_INET6, std::string(inside).c_str(), bytes.data()) != 1) return std::nullopt;
    return tcp::endpoint(boost::asio::ip::address_v6(bytes, scope), *port);
  }
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  auto port = read_port(text.substr(colon + 1));
  if (!port || host.find(':') != std::string_view::npos) return std::nullopt;
  boost::asio::ip::address_v4::bytes_type bytes{};
  if (inet_pton(AF_INET, std::string(host).c_str(), bytes.data()) != 1) return std::nullopt;
  return tcp::endpoint(boost::asio::ip::address_v4(bytes), *port);
}

Definition<ServeCommand> ServeCommand::define(CLI::App& root) {
  auto* app = root.add_subcommand("serve", "Start the HTTP server");
  auto parsed = std::make_shared<ServeCommand>();
  args::add_value(*app, "--host", "HOST", "Host to bind to", [parsed](const std::string& text) {
    parsed->host = text;
    return std::optional<std::string>();
  });
  args::add_number(*app, "--port", "PORT", "Port to listen on", parsed->port);
  return {app, [parsed] { return *parsed; }};
}

state::PluginList plugins_for_config(const ::relay::config::Config& config) {
  // Kind order: audio, filesystem, hue, opencode_acp, shell.
  state::PluginList plugins;
  if (config.audio.enabled) plugins.push_back(std::make_unique<plugins::audio::AudioPlugin>(config.audio));
  if (config.filesystem.enabled && !config.filesystem.mounts.empty())
    plugins.push_back(std::make_unique<plugins::filesystem::FilesystemPlugin>());
  if (config.hue.enabled) plugins.push_back(std::make_unique<plugins::hue::HuePlugin>());
  if (config.opencode_acp.enabled && !config.filesystem.mounts.empty())
    plugins.push_back(std::make_unique<plugins::opencode_acp::OpenCodeAcpPlugin>());
  if (config.shell.enabled && !config.filesystem.mounts.empty())
    plugins.push_back(std::make_unique<plugins::shell::ShellPlugin>());
  return plugins;
}

boost::asio::awaitable<Status> ServeCommand::run(ServeCommand command) {
  // Connections, the database, files and children all take descriptors: the
  // soft limit programs are often started with is far too low for a server.
  const auto descriptors = platform::raise_descriptor_limit();
  RELAY_DEBUG(kTarget, "descriptor limit", log::field("limit", descriptors));
  auto manager = ::relay::config::ConfigManager::for_default_path();
  if (!manager) co_return std::unexpected(std::move(manager.error()));
  auto loaded = manager->load();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  ::relay::config::Config config = std::move(*loaded);
  if (auto valid = config.validate(); !valid) co_return std::unexpected(std::move(valid.error()));

  auto address = command.effective_bind_addr(config.server.host, config.server.port);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto plugins = plugins_for_config(config);
  RELAY_INFO(kTarget, fmt::format("Starting Quorvane Relay server on {}", server::format_address(*address)));
  platform::on_spawner_fault([](const Error& error) { RELAY_ERROR(kTarget, error.message()); });

  auto shared = co_await state::SharedState::create(std::move(config), std::move(plugins));
  if (!shared) co_return std::unexpected(std::move(shared.error()));
  auto state = std::move(*shared);

  for (const auto& [tag, plugin] : state->plugins) {
    RELAY_INFO(kTarget, fmt::format("initializing plugin: {}", tag));
    if (auto ok = co_await plugin->init_dyn(state); !ok) co_return std::unexpected(std::move(ok.error()));
  }

  events::start_dispatcher(state->event_sinks, state->events, co_await boost::asio::this_coro::executor);

  if (auto stored = state->set_router(server::create_router(state)); !stored)
    co_return std::unexpected(std::move(stored.error()));
  dynamic_connector::spawn_dynamic_connector(state, co_await boost::asio::this_coro::executor);

  // Changes made with `config` look for this record to say that they wait for
  // a restart. Written once the listener is bound, before it takes a
  // connection: a `serve` that cannot bind leaves another's record alone.
  std::optional<PublishedRecord> record;
  auto on_listening = [path = record_path(manager->path()), held = &record](tcp::endpoint bound) {
    return publish_record(path, bound, held);
  };
  // Named, not a temporary of the co_await expression: g++ 12 destroys such
  // temporaries twice when the awaited coroutine returns at once (a failed bind).
  auto serving = server::start_server(*address, state, std::move(on_listening));
  auto served = co_await std::move(serving);
  // Serving ends only with an error: nothing is served from here on.
  if (record) {
    auto withdrawn = platform::run_blocking([&record] {
      record->withdraw();
      return true;
    });
    co_await std::move(withdrawn);
  }
  co_return served;
}

Result<tcp::endpoint> ServeCommand::effective_bind_addr(std::string_view configured_host,
                                                        std::uint16_t configured_port) const {
  std::string text =
      fmt::format("{}:{}", host ? std::string_view(*host) : configured_host, port.value_or(configured_port));
  auto endpoint = parse_socket_addr(text);
  if (!endpoint) return fail("invalid socket address syntax");
  return *endpoint;
}

}  // namespace relay::cli::serve
