#include "plugins/opencode_acp/mod.hpp"

#include <atomic>
#include <string>
#include <utility>

#include "plugins/filesystem/path_guard.hpp"
#include "plugins/opencode_acp/acp/omp.hpp"
#include "plugins/opencode_acp/handlers.hpp"
#include "state/shared_state.hpp"

namespace relay::plugins::opencode_acp {

namespace asio = boost::asio;

namespace {

using IdHandler = asio::awaitable<Response> (*)(Registry, std::string);
using IdBodyHandler = asio::awaitable<Response> (*)(Registry, std::string, Request);

relay::http::Handler with_id(Registry registry, IdHandler handler) {
  return [registry = std::move(registry), handler](Request req) {
    return handler(registry, std::string(req.param("id")));
  };
}

relay::http::Handler with_id_and_body(Registry registry, IdBodyHandler handler) {
  return [registry = std::move(registry), handler](Request req) {
    std::string id(req.param("id"));
    return handler(registry, std::move(id), std::move(req));
  };
}

}  // namespace

asio::awaitable<Status> OpenCodeAcpPlugin::init(std::shared_ptr<state::SharedState> state) {
  const auto& settings = state->config.opencode_acp;
  if (settings.max_sessions == 0) co_return fail("opencode_acp.max_sessions must be at least 1");
  auto mounts = filesystem::mounts_from_config(state->config.filesystem.mounts);
  if (!mounts) co_return std::unexpected(std::move(mounts.error()));
  auto registry = std::make_shared<SessionRegistry>(settings.max_sessions, std::move(*mounts),
                                                    acp::client_factory(settings), state->events,
                                                    state->live_acp_sessions);
  std::lock_guard lock(mutex_);
  if (!registry_) registry_ = std::move(registry);
  co_return Status{};
}

std::shared_ptr<SessionRegistry> OpenCodeAcpPlugin::registry() const {
  std::lock_guard lock(mutex_);
  return registry_;
}

http::Router OpenCodeAcpPlugin::routes(std::shared_ptr<state::SharedState>) const {
  Registry registry = this->registry();
  if (!registry) {
    const config::OpenCodeAcpConfig defaults;
    registry = std::make_shared<SessionRegistry>(defaults.max_sessions, std::vector<filesystem::FilesystemMount>{},
                                                 acp::client_factory(defaults), events::RelayEventBus{},
                                                 std::make_shared<std::atomic<std::uint64_t>>(0));
  }
  http::Router r;
  r.get("/agents", [registry](Request) { return list_agents(registry); });
  r.get("/sessions", [registry](Request req) { return list_sessions(registry, std::move(req)); });
  r.post("/sessions", [registry](Request req) { return start_session(registry, std::move(req)); });
  r.get("/sessions/:id", with_id(registry, &read_session));
  r.post("/sessions/:id/open", with_id_and_body(registry, &open_session));
  r.post("/sessions/:id/prompt", with_id_and_body(registry, &prompt));
  r.post("/sessions/:id/cancel", with_id(registry, &cancel));
  r.post("/sessions/:id/permission", with_id_and_body(registry, &respond_permission));
  r.post("/sessions/:id/config", with_id_and_body(registry, &set_config));
  r.post("/sessions/:id/close", with_id(registry, &close_session));
  return r;
}

}  // namespace relay::plugins::opencode_acp
