#include "plugins/opencode_acp/mod.hpp"

#include <atomic>

#include "plugins/filesystem/path_guard.hpp"
#include "plugins/opencode_acp/acp/omp.hpp"
#include "plugins/opencode_acp/http.hpp"
#include "state/shared_state.hpp"

namespace relay::plugins::opencode_acp {

namespace asio = boost::asio;

asio::awaitable<Status> OpenCodeAcpPlugin::init(std::shared_ptr<state::SharedState> state) {
  const auto& settings = state->config.opencode_acp;
  if (settings.max_sessions == 0) co_return fail("opencode_acp.max_sessions must be at least 1");
  auto mounts = filesystem::mounts_from_config(state->config.filesystem.mounts);
  if (!mounts) co_return std::unexpected(std::move(mounts.error()));
  auto registry = std::make_shared<AcpState>(settings.max_sessions, std::move(*mounts), acp::client_factory(settings),
                                             state->events, state->live_acp_sessions);
  std::lock_guard lock(mutex_);
  if (!state_) state_ = std::move(registry);
  co_return Status{};
}

std::shared_ptr<AcpState> OpenCodeAcpPlugin::registry() const {
  std::lock_guard lock(mutex_);
  return state_;
}

http::Router OpenCodeAcpPlugin::routes(std::shared_ptr<state::SharedState>) const {
  auto registry = this->registry();
  if (!registry) {
    const config::OpenCodeAcpConfig defaults;
    registry = std::make_shared<AcpState>(defaults.max_sessions, std::vector<filesystem::FilesystemMount>{},
                                          acp::client_factory(defaults), events::RelayEventBus{},
                                          std::make_shared<std::atomic<std::uint64_t>>(0));
  }
  return router(std::move(registry));
}

}  // namespace relay::plugins::opencode_acp
