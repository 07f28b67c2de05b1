#pragma once
// Serving the router over plain HTTP or HTTPS, chosen by the settings.

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.hpp"
#include "http/router.hpp"
#include "server/listener.hpp"

namespace relay::state {
class SharedState;
}

namespace relay::server {

// HTTPS when both TLS paths are configured, plain HTTP otherwise; returns only with an error.
boost::asio::awaitable<Status> start_server(boost::asio::ip::tcp::endpoint address,
                                            std::shared_ptr<state::SharedState> state, OnListening on_listening = {});

boost::asio::awaitable<Status> start_http_server(boost::asio::ip::tcp::endpoint address, http::Handler router,
                                                 OnListening on_listening = {});

boost::asio::awaitable<Status> start_https_server(boost::asio::ip::tcp::endpoint address, http::Handler router,
                                                  std::filesystem::path cert_path, std::filesystem::path key_path,
                                                  OnListening on_listening = {});

// "127.0.0.1:8080", "[::1]:8080".
std::string format_address(const boost::asio::ip::tcp::endpoint& address);

}  // namespace relay::server
