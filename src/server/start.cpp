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
// request body's grace (QUORVANE_RELAY_TEST_BODY_GRACE_MS); `on_listening` is
// awaited once it is bound.
ListenerLimits listener_limits(OnListening on_listening) {
  ListenerLimits limits;
  limits.on_listening = std::move(on_listening);
  if (auto grace = util::test_hook_millis("QUORVANE_RELAY_TEST_BODY_GRACE_MS")) limits.body_grace = *grace;
  return limits;
}

}  // namespace

std::string format_address(const boost::asio::ip::tcp::endpoint& address) {
  if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

boost::asio::awaitable<Status> start_server(boost::asio::ip::tcp::endpoint address,
                                            std::shared_ptr<state::SharedState> state, OnListening on_listening) {
  auto router = state->router();
  if (!router) co_return std::unexpected(std::move(router.error()));
  const auto& server = state->config.server;
  if (server.tls_cert_path && server.tls_key_path) {
    // Named, not temporaries of the co_await expression (see serve_plain): the
    // listening callback is no longer trivial to destroy twice.
    auto serving = start_https_server(address, std::move(*router), *server.tls_cert_path, *server.tls_key_path,
                                      std::move(on_listening));
    co_return co_await std::move(serving);
  }
  auto serving = start_http_server(address, std::move(*router), std::move(on_listening));
  co_return co_await std::move(serving);
}

boost::asio::awaitable<Status> start_http_server(boost::asio::ip::tcp::endpoint address, http::Handler router,
                                                 OnListening on_listening) {
  RELAY_INFO(kTarget, fmt::format("Server listening on http://{}", format_address(address)));
  auto serving = serve_plain(address, std::move(router), listener_limits(std::move(on_listening)));
  co_return co_await std::move(serving);
}

boost::asio::awaitable<Status> start_https_server(boost::asio::ip::tcp::endpoint address, http::Handler router,
                                                  std::filesystem::path cert_path, std::filesystem::path key_path,
                                                  OnListening on_listening) {
  RELAY_INFO(kTarget, fmt::format("Server listening on https://{} (TLS enabled)", format_address(address)));
  auto tls = load_tls_config(cert_path, key_path);
  if (!tls) co_return std::unexpected(std::move(tls.error()).context("Failed to load TLS configuration"));
  auto serving = serve_tls(address, std::move(router), std::move(*tls), listener_limits(std::move(on_listening)));
  co_return co_await std::move(serving);
}

}  // namespace relay::server
