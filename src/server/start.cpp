#include "server/start.hpp"

#include <fmt/format.h>

#include "logging.hpp"
#include "server/listener.hpp"
#include "server/tls_config.hpp"
#include "state/shared_state.hpp"
#include "util/test_hook.hpp"

namespace relay::server {

namespace {

constexpr std::string_view kTarget = "quorvane_relay::server";

// The listener's limits: its defaults, but that test builds may shorten a
// request body's grace (QUORVANE_RELAY_TEST_BODY_GRACE_MS).
ListenerLimits listener_limits() {
  ListenerLimits limits;
  if (auto grace = util::test_hook_millis("QUORVANE_RELAY_TEST_BODY_GRACE_MS")) limits.body_grace = *grace;
  return limits;
}

}  // namespace

std::string format_address(const boost::asio::ip::tcp::endpoint& address) {
  if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

boost::asio::awaitable<Status> start_server(boost::asio::ip::tcp::endpoint address,
                                            std::shared_ptr<state::SharedState> state) {
  auto router = state->router();
  if (!router) co_return std::unexpected(std::move(router.error()));
  const auto& server = state->config.server;
  if (server.tls_cert_path && server.tls_key_path)
    co_return co_await start_https_server(address, std::move(*router), *server.tls_cert_path, *server.tls_key_path);
  co_return co_await start_http_server(address, std::move(*router));
}

boost::asio::awaitable<Status> start_http_server(boost::asio::ip::tcp::endpoint address, http::Handler router) {
  RELAY_INFO(kTarget, fmt::format("Server listening on http://{}", format_address(address)));
  co_return co_await serve_plain(address, std::move(router), listener_limits());
}

boost::asio::awaitable<Status> start_https_server(boost::asio::ip::tcp::endpoint address, http::Handler router,
                                                  std::filesystem::path cert_path, std::filesystem::path key_path) {
  RELAY_INFO(kTarget, fmt::format("Server listening on https://{} (TLS enabled)", format_address(address)));
  auto tls = load_tls_config(cert_path, key_path);
  if (!tls) co_return std::unexpected(std::move(tls.error()).context("Failed to load TLS configuration"));
  co_return co_await serve_tls(address, std::move(router), std::move(*tls), listener_limits());
}

}  // namespace relay::server
