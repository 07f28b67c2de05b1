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
  std::chrono::seconds idle_timeout{75};
  // Silence while a request's header or body is being received, or a response sent.
  std::chrono::seconds io_timeout{30};
  // After answering without reading the request's body: how long the rest of it is read and dropped.
  std::chrono::seconds linger{5};
};

// Binds the address (the system's error when that fails) and serves; returns only with an error.
boost::asio::awaitable<Status> serve_plain(boost::asio::ip::tcp::endpoint address, http::Handler router,
                                           ListenerLimits limits = {});

// The same over TLS with a ready server context; each connection first completes its handshake.
boost::asio::awaitable<Status> serve_tls(boost::asio::ip::tcp::endpoint address, http::Handler router,
                                         std::shared_ptr<boost::asio::ssl::context> tls,
                                         ListenerLimits limits = {});

}  // namespace relay::server
