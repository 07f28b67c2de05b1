#pragma once
// The one shared object of a running server: settings, database, plugins,
// event bus and sinks, replay cache and the router, held by every handler,
// plugin and background task through a shared pointer.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/key_store.hpp"
#include "config/model.hpp"
#include "error.hpp"
#include "events/bus.hpp"
#include "events/sink_registry.hpp"
#include "http/router.hpp"
#include "plugins/mod.hpp"
#include "state/replay_cache.hpp"

namespace relay::state {

using PluginList = std::vector<std::unique_ptr<plugins::Plugin>>;

class SharedState {
 public:
  // Opens the state database at `default_db_path` (creating its folder) and assembles the state.
  static boost::asio::awaitable<Result<std::shared_ptr<SharedState>>> create(config::Config config,
                                                                            PluginList plugins);
  // Assembles the state from parts that are already open; never fails.
  static std::shared_ptr<SharedState> from_parts(config::Config config, PluginList plugins,
                                                 auth::KeyStore key_store);

  // Stores the router once; "relay router is already initialized" on a second call.
  Status set_router(http::Handler router);
  // The stored router; "relay router is not initialized" before `set_router`.
  Result<http::Handler> router() const;

  const config::Config config;
  const auth::KeyStore key_store;
  // The built plugins keyed by tag.
  const std::map<std::string, std::unique_ptr<plugins::Plugin>, std::less<>> plugins;
  ReplayCache replay_cache;
  events::RelayEventBus events;
  // Coding-agent sessions whose agent runs; shared with the coding-agent plugin.
  const std::shared_ptr<std::atomic<std::uint64_t>> live_acp_sessions;
  events::SinkRegistry event_sinks;

  SharedState(config::Config config, std::map<std::string, std::unique_ptr<plugins::Plugin>, std::less<>> plugins,
              auth::KeyStore key_store);

 private:
  mutable std::mutex router_mutex_;
  std::optional<http::Handler> router_;
};

// <configuration folder>/quorvane-relay/state.db; "Failed to get config directory" without one.
Result<std::filesystem::path> default_db_path();

}  // namespace relay::state
