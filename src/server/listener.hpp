#pragma once
// The HTTP/1.1 listener: accepts connections and serves a router on each,
// over plain TCP or TLS, until the process ends.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.hpp"
#include "http/router.hpp"

namespace boost::asio::ssl {
class context;
}

namespace relay::server {

struct ListenerLimits {
  // Waiting for the next request's header on an idle keep-alive connection.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  // Silence allowed while a request's body is being received or a response
  // sent: every piece that moves gives the next one this time again. Also
  // the whole time of a TLS handshake.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(30)};
  // After answering without reading the request's body: how long the rest of it is read and dropped.
  std::chrono::milliseconds linger{std::chrono::seconds(5)};
};

// Binds the address (the system's error when that fails) and serves; returns only with an error.
boost::asio::awaitable<Status> serve_plain(boost::asio::ip::tcp::endpoint address, http::Handler router,
                                           ListenerLimits limits = {});

// The same over TLS with a ready server context; each connection first completes its handshake.
boost::asio::awaitable<Status> serve_tls(boost::asio::ip::tcp::endpoint address, http::Handler router,
                                         std::shared_ptr<boost::asio::ssl::context> tls,
                                         ListenerLimits limits = {});

}  // namespace relay::server
