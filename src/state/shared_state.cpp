#include "state/shared_state.hpp"

#include "platform/config_dir.hpp"
#include "platform/files.hpp"

namespace relay::state {

SharedState::SharedState(config::Config config_in,
                         std::map<std::string, std::unique_ptr<plugins::Plugin>, std::less<>> plugins_in,
                         auth::KeyStore key_store_in)
    : config(std::move(config_in)),
      key_store(std::move(key_store_in)),
      plugins(std::move(plugins_in)),
      replay_cache(replay_window_secs()),
      live_acp_sessions(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  // A sink receives only while the key binding it belongs to is active.
  event_sinks.set_binding_check(
      [store = key_store](std::string binding_id) { return store.is_binding_active(std::move(binding_id)); });
}

std::shared_ptr<SharedState> SharedState::from_parts(config::Config config, PluginList plugins,
                                                     auth::KeyStore key_store) {
  std::map<std::string, std::unique_ptr<plugins::Plugin>, std::less<>> by_tag;
  for (auto& plugin : plugins) {
    std::string tag(plugin->tag());
    by_tag[std::move(tag)] = std::move(plugin);
  }
  return std::make_shared<SharedState>(std::move(config), std::move(by_tag), std::move(key_store));
}

boost::asio::awaitable<Result<std::shared_ptr<SharedState>>> SharedState::create(config::Config config,
                                                                                  PluginList plugins) {
  auto path = default_db_path();
  if (!path) co_return std::unexpected(std::move(path.error()));
  if (path->has_parent_path()) {
    auto made = platform::create_private_dirs(path->parent_path());
    if (!made) co_return std::unexpected(std::move(made.error()));
  }
  auto store = co_await auth::KeyStore::open(*path);
  if (!store) co_return std::unexpected(std::move(store.error()));
  co_return from_parts(std::move(config), std::move(plugins), std::move(*store));
}

Status SharedState::set_router(http::Handler router) {
  std::lock_guard lock(router_mutex_);
  if (router_) return fail("relay router is already initialized");
  router_ = std::move(router);
  return {};
}

Result<http::Handler> SharedState::router() const {
  std::lock_guard lock(router_mutex_);
  if (!router_) return fail("relay router is not initialized");
  return *router_;
}

Result<std::filesystem::path> default_db_path() {
  RELAY_TRY(dir, platform::relay_config_dir());
  return dir / "state.db";
}

}  // namespace relay::state
