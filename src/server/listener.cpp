#include "server/listener.hpp"

#include <array>
#include <exception>
#include <limits>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "logging.hpp"
#include "platform/sockets.hpp"

namespace relay::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "quorvane_relay::server";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Parser = bhttp::request_parser<bhttp::string_body>;

beast::tcp_stream& lowest(beast::tcp_stream& s) { return s; }
beast::tcp_stream& lowest(beast::ssl_stream<beast::tcp_stream>& s) { return s.next_layer(); }

// The body of the request being served, read from the connection on demand.
template <class Stream>
class ConnectionBody : public http::BodySource {
 public:
  ConnectionBody(Stream& stream, beast::flat_buffer& buffer, Parser& parser, bool expect_continue,
                 const ListenerLimits& limits)
      : stream_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue), limits_(limits) {}

  asio::awaitable<Result<std::string>> read(std::uint64_t limit) override {
    if (auto length = parser_.content_length(); length && *length > limit) co_return fail("length limit exceeded");
    if (expect_continue_) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser_.get().version()};
      lowest(stream_).expires_after(limits_.io_timeout);
      auto [ec, n] = co_await bhttp::async_write(stream_, cont, kTuple);
      if (ec) co_return fail(ec.message());
    }
    parser_.body_limit(limit);
    // The limit is on silence: every chunk that arrives gives the next one the whole time again.
    while (!parser_.is_done()) {
      lowest(stream_).expires_after(limits_.io_timeout);
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, kTuple);
      if (ec) {
        lowest(stream_).expires_never();
        if (ec == bhttp::error::body_limit) co_return fail("length limit exceeded");
        co_return fail(ec.message());
      }
    }
    lowest(stream_).expires_never();
    co_return std::move(parser_.get().body());
  }

 private:
  Stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expect_continue_;
  const ListenerLimits& limits_;
};

http::Request to_request(const bhttp::request<bhttp::string_body>& req) {
  http::Request out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.version = req.version();
  for (const auto& field : req) out.headers.add(std::string(field.name_string()), std::string(field.value()));
  return out;
}

// Writes a message piece by piece, each piece within `limits.io_timeout` of
// the last one: a slow reader that keeps reading gets the whole answer.
template <class Stream, class Serializer>
asio::awaitable<bool> write_with_progress(Stream& stream, Serializer& serializer, const ListenerLimits& limits) {
  while (!serializer.is_done()) {
    lowest(stream).expires_after(limits.io_timeout);
    auto [ec, n] = co_await bhttp::async_write_some(stream, serializer, kTuple);
    if (ec) {
      lowest(stream).expires_never();
      co_return false;
    }
  }
  lowest(stream).expires_never();
  co_return true;
}

// False when the answer could not be written.
template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, const http::Response& res, bool head, unsigned version,
                                     bool keep_alive, const ListenerLimits& limits) {
  if (head) {
    bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(res.status), version};
    for (const auto& h : res.headers.all()) out.insert(h.name, h.value);
    if (!res.headers.find("content-length")) out.content_length(0);
    out.keep_alive(keep_alive);
    bhttp::response_serializer<bhttp::empty_body> serializer(out);
    co_return co_await write_with_progress(stream, serializer, limits);
  }
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
  for (const auto& h : res.headers.all()) out.insert(h.name, h.value);
  out.body() = res.body;
  out.prepare_payload();
  out.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::string_body> serializer(out);
  co_return co_await write_with_progress(stream, serializer, limits);
}

// Runs the router on `req` while watching the connection: when the client
// goes away first, the handler is cancelled (its process groups are killed,
// its waits end) and nothing is answered. A handler that shields itself
// (http::keep_running_when_caller_leaves) runs to its end all the same.
asio::awaitable<std::optional<http::Response>> handle_watched(const http::Handler& router, http::Request req,
                                                              platform::HangupWatch& watch) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, handler_error, response, watch_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, router(std::move(req)), asio::deferred),
                                                       asio::co_spawn(ex, watch.wait(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (handler_error) std::rethrow_exception(handler_error);
    co_return std::move(response);
  }
  RELAY_DEBUG(kTarget, "the client left before its answer; the handler was cancelled");
  co_return std::nullopt;
}

// Reads and drops what the client still sends, until it closes or `limits.linger`
// has passed. Closing a socket with unread data resets the connection, and the
// client can then lose the answer that was just written (a refusal of a large body).
asio::awaitable<void> linger(beast::tcp_stream& stream, const ListenerLimits& limits) {
  std::array<char, 16384> sink;
  const auto until = std::chrono::steady_clock::now() + limits.linger;
  while (std::chrono::steady_clock::now() < until) {
    stream.expires_at(until);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
  }
}

// Serves requests on one connection until it closes, fails or stops being kept alive.
template <class Stream>
asio::awaitable<void> serve_connection(Stream& stream, const http::Handler& router, const ListenerLimits& limits) {
  beast::flat_buffer buffer;
  bool unread_body = false;
  std::optional<platform::HangupWatch> watch;  // made with the first request
  while (true) {
    Parser parser;
    parser.header_limit(64 * 1024);
    // The body's limit is the reader's to choose (ConnectionBody::read); the parser's
    // default of 1 MiB would refuse a larger Content-Length with the header already.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    lowest(stream).expires_after(limits.idle_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    if (ec) co_return;
    lowest(stream).expires_never();

    const auto& header = parser.get();
    bool expect_continue = beast::iequals(header[bhttp::field::expect], "100-continue");
    bool has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    http::Request req = to_request(header);
    auto body = std::make_shared<ConnectionBody<Stream>>(stream, buffer, parser, expect_continue, limits);
    if (has_body) req.set_pending_body(body);
    bool head = header.method() == bhttp::verb::head;
    bool keep_alive = header.keep_alive();
    unsigned version = header.version();

    if (!watch) watch.emplace(co_await asio::this_coro::executor, lowest(stream).socket());
    auto res = co_await handle_watched(router, std::move(req), *watch);
    if (!res) co_return;  // the client is gone

    // A body that nobody read is still on the connection: it cannot carry another request.
    unread_body = has_body && !parser.is_done();
    if (unread_body) keep_alive = false;
    if (!co_await write_response(stream, *res, head, version, keep_alive, limits)) co_return;
    if (!keep_alive) break;
  }
  beast::error_code ignored;
  lowest(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (unread_body) co_await linger(lowest(stream), limits);
}

bool concerns_one_connection(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::interrupted ||
         ec == asio::error::try_again;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kTuple);
}

Result<tcp::acceptor> bind(asio::any_io_executor ex, const tcp::endpoint& address) {
  tcp::acceptor acceptor(ex);
  beast::error_code ec = platform::open_acceptor(acceptor, address.protocol());
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  return acceptor;
}


// Accepts connections for ever, handing each to `serve_one`; a failed accept
// that concerns more than one connection is followed by `pause_after_error`.
template <class ServeOne>
asio::awaitable<Status> accept_loop(tcp::endpoint address, std::chrono::milliseconds pause_after_error,
                                    bool skip_connection_errors, ServeOne serve_one) {
  auto ex = co_await asio::this_coro::executor;
  RELAY_CO_TRY(acceptor, bind(ex, address));
  while (true) {
    // Each connection's handlers run on a strand of their own: Beast's stream
    // timers and the connection's operations must never run at once.
    auto [ec, accepted] = co_await platform::accept(acceptor, asio::make_strand(ex));
    if (ec) {
      if (skip_connection_errors && concerns_one_connection(ec)) continue;
      RELAY_ERROR(kTarget, "accept error", log::field("error", ec.message()));
      co_await pause(pause_after_error);
      continue;
    }
    accepted.set_option(tcp::no_delay(true), ec);
    auto strand = accepted.get_executor();
    asio::co_spawn(strand, serve_one(std::move(accepted)), asio::detached);
  }
}

}  // namespace

asio::awaitable<Status> serve_plain(tcp::endpoint address, http::Handler router, ListenerLimits limits) {
  auto shared_router = std::make_shared<http::Handler>(std::move(router));
  auto serve_one = [shared_router, limits](tcp::socket socket) -> asio::awaitable<void> {
    beast::tcp_stream stream(std::move(socket));
    co_await serve_connection(stream, *shared_router, limits);
  };
  // Named, not a temporary of the co_await expression: g++ 12 destroys such
  // temporaries twice when the awaited coroutine returns at once (a failed bind).
  auto loop = accept_loop(address, std::chrono::seconds(1), true, std::move(serve_one));
  co_return co_await std::move(loop);
}

asio::awaitable<Status> serve_tls(tcp::endpoint address, http::Handler router,
                                  std::shared_ptr<asio::ssl::context> tls, ListenerLimits limits) {
  auto shared_router = std::make_shared<http::Handler>(std::move(router));
  auto serve_one = [shared_router, tls, limits](tcp::socket socket) -> asio::awaitable<void> {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    stream.next_layer().expires_after(limits.io_timeout);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (hec) co_return;
    stream.next_layer().expires_never();
    co_await serve_connection(stream, *shared_router, limits);
    stream.next_layer().expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(kTuple);
  };
  auto loop = accept_loop(address, std::chrono::milliseconds(50), false, std::move(serve_one));
  co_return co_await std::move(loop);
}

}  // namespace relay::server
