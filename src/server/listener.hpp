#pragma once
// The HTTP/1.1 listener: accepts connections and serves a router on each,
// over plain TCP or TLS, until the process ends. A request head over 64 KiB
// is answered 431 and one whose Transfer-Encoding is not exactly chunked 400
// (501 when chunked ends it after another coding); the connection then
// closes, so nothing after such a head is read as a request.

#include <chrono>
#include <cstddef>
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
  // A request's head must be complete this long after its first bytes arrived.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
  // Silence allowed while a request's body is being received or a response
  // sent: every piece that moves gives the next one this time again. Also
  // the whole time of a TLS handshake.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(30)};
  // After answering without reading the request's body: how long the rest of it is read and dropped.
  std::chrono::milliseconds linger{std::chrono::seconds(5)};
  // Connections open at once; 0 for server::connection_cap of the process's
  // descriptor limit when serving starts. At the cap a new connection takes
  // the place of the one that has waited longest for a request, and is
  // refused when every connection is serving one.
  std::size_t max_connections = 0;
  // Bytes that the unfinished request heads of all connections hold at most;
  // past it the head that began first is cut.
  std::size_t head_budget = 16 << 20;
};

// Binds the address (the system's error when that fails) and serves; returns only with an error.
boost::asio::awaitable<Status> serve_plain(boost::asio::ip::tcp::endpoint address, http::Handler router,
                                           ListenerLimits limits = {});

// The same over TLS with a ready server context; each connection first completes its handshake.
boost::asio::awaitable<Status> serve_tls(boost::asio::ip::tcp::endpoint address, http::Handler router,
                                         std::shared_ptr<boost::asio::ssl::context> tls,
                                         ListenerLimits limits = {});

}  // namespace relay::server
