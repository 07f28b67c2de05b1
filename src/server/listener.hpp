#pragma once
// The HTTP/1.1 listener: accepts connections and serves a router on each,
// over plain TCP or TLS, until the process ends. A request head over 64 KiB
// is answered 431 and one whose Transfer-Encoding is not exactly chunked 400
// (501 when chunked ends it after another coding); the connection then
// closes, so nothing after such a head is read as a request. A body whose
// bytes fall further behind a minimum rate than its grace, judged on what
// arrived recently (ListenerLimits::body_grace, body_min_rate, body_ahead),
// is answered 408 and the connection closes. Bodies held in memory draw on
// one budget (BodyBudget); a body the budget has no room for, even once a
// slow body has given way to it (answered 408), is answered 503 with
// Retry-After before any of it is read, and the connection closes.
// Answers draw on another (http::AnswerBudget): each holds its room until
// its last byte is written, and one that finds none in time is answered 503
// with Retry-After in its place.
//
// What connections hold is bounded besides: their number by the descriptor
// limit and by memory (connection_cap), the kernel's queue of each one's
// unsent answers, and over TLS the handshakes under way (HandshakeSlots); a
// connection that waits for its first bytes holds nothing of TLS. When the
// process has no descriptor left for a new connection, one gives way to it
// as at the cap.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.hpp"
#include "http/router.hpp"

namespace boost::asio::ssl {
class context;
}

namespace relay::http {
class AnswerBudget;
}

namespace relay::server {

class BodyBudget;

// Awaited once the listener is bound, before it takes a connection (ListenerLimits::on_listening).
using OnListening = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::endpoint)>;

struct ListenerLimits {
  // Waiting for the next request's header on an idle keep-alive connection.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  // A request's head must be complete this long after its first bytes arrived.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
  // Silence allowed while a request's body is being received or a response
  // sent: every piece that moves gives the next one this time again. Also
  // how long a TLS connection may wait before its client's first bytes.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(30)};
  // A TLS handshake must be complete this long after the client's first bytes.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(5)};
  // TLS handshakes under way at once; one more makes the one that began
  // first give way (HandshakeSlots). Each holds some 60 KiB while it runs.
  std::size_t handshakes_at_once = 256;
  // After answering without reading the request's body (or refusing its
  // head): how long the rest of it is read and dropped. Cut short when a new
  // connection needs the place.
  std::chrono::milliseconds linger{std::chrono::seconds(5)};
  // A request's body is judged on its recent pace. Its bytes earn time at
  // `body_min_rate` bytes a second, counted from the start of its reading,
  // but never further than `body_ahead` past their arrival; it must be
  // complete `body_grace` after the time its bytes so far have earned. Past
  // that bound it is answered 408 and closed. Only bytes that arrived count,
  // an announced length does not, so chunked and announced bodies are bound
  // alike. A body that keeps arriving at a slow link's pace (1 KB/s, twice
  // the rate) passes whatever its length; one that trickles (a byte every
  // 5 s) is cut some 10 s after it began; one that trickles after a burst is
  // cut at most some 70 s after the burst, however large it was. Silence is
  // bounded besides, by `io_timeout`.
  std::chrono::milliseconds body_grace{std::chrono::seconds(10)};
  std::uint64_t body_min_rate = 500;
  std::chrono::milliseconds body_ahead{std::chrono::seconds(60)};
  // Connections open at once; 0 for server::connection_cap of the process's
  // descriptor limit when serving starts and of the machine's memory, for
  // connections of the listener's kind (plain or TLS). At the cap a new connection takes
  // the place of one that lingers, reads a body or waits for a request (see
  // ConnectionTable for the order), and is refused when every connection is
  // running a handler.
  std::size_t max_connections = 0;
  // Bytes that the unfinished request heads of all connections hold at most;
  // past it the head that began first is cut.
  std::size_t head_budget = 16 << 20;
  // What the bodies being read or served hold in memory together; none for
  // the process's own (BodyBudget::for_process), shared by every listener.
  std::shared_ptr<BodyBudget> body_budget;
  // What the answers of its requests hold until they are written; none for
  // the process's own (http::AnswerBudget::for_process), shared by every
  // listener and the broker link.
  std::shared_ptr<http::AnswerBudget> answer_budget;
  // Awaited once, right after the listener is bound and listening and before
  // the first connection is taken (those that come meanwhile wait in the
  // backlog), with the address it is bound to: the system's port for port 0.
  OnListening on_listening{};
};

// Binds the address (the system's error when that fails) and serves; returns only with an error.
boost::asio::awaitable<Status> serve_plain(boost::asio::ip::tcp::endpoint address, http::Handler router,
                                           ListenerLimits limits = {});

// The same over TLS with a ready server context; each connection first completes its handshake.
boost::asio::awaitable<Status> serve_tls(boost::asio::ip::tcp::endpoint address, http::Handler router,
                                         std::shared_ptr<boost::asio::ssl::context> tls,
                                         ListenerLimits limits = {});

}  // namespace relay::server
