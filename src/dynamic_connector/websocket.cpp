// All of the link's Beast WebSocket code lives here: it is slow to compile.
#include "dynamic_connector/websocket.hpp"

#include <array>
#include <cstdlib>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "dynamic_connector/gather_stream.hpp"
#include "platform/sockets.hpp"
#include "runtime.hpp"
#include "tls.hpp"

namespace relay::dynamic_connector {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using PlainStream = websocket::stream<GatherStream<beast::tcp_stream>>;
using TlsStream = websocket::stream<GatherStream<beast::ssl_stream<beast::tcp_stream>>>;

std::string unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The Host header: the URL's host, with the port unless it is the scheme's default.
std::string host_header(const WebSocketTarget& t) {
  const std::uint16_t default_port = t.tls ? 443 : 80;
  return t.port == default_port ? t.host : t.host + ":" + std::to_string(t.port);
}

Error failure(std::string_view what, const error_code& ec) {
  return Error(ec.message()).context(std::string(what));
}

Result<std::unique_ptr<asio::ssl::context>> client_tls_context() {
  tls::install_default_crypto_provider();
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  const auto roots = tls::builtin_root_certificates();
  ctx->add_certificate_authority(asio::buffer(roots.data(), roots.size()), ec);
  if (ec) return fail(failure("failed to load the built-in root certificates", ec));
#ifdef RELAY_TESTING
  // Tests trust their own CA beside the built-in roots; verification stays on.
  if (const char* extra = std::getenv("QUORVANE_RELAY_TEST_EXTRA_CA_FILE"); extra && *extra) {
    ctx->load_verify_file(extra, ec);
    if (ec) return fail(failure("failed to load the test CA file", ec));
  }
#endif
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return fail(failure("failed to configure TLS", ec));
  return ctx;
}

// Resolution is not bound by the stream's deadline, so a timer cancels it.
// Asio resolves on a thread of its own for each context that ever resolved,
// and keeps it while the context lives: every link session resolves on the
// first worker's context, so reconnections spread over the workers add one
// such thread to the process, not one per worker.
asio::awaitable<Result<tcp::resolver::results_type>> resolve(const std::string& host, std::uint16_t port,
                                                             WebSocket::Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  const auto workers = runtime::workers();
  auto resolver = std::make_shared<tcp::resolver>(workers.empty() ? ex : workers.front());
  asio::steady_timer guard(ex, deadline);
  guard.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](error_code ec) {
    if (ec) return;
    if (auto r = weak.lock()) r->cancel();
  });
  auto [ec, results] = co_await resolver->async_resolve(host, std::to_string(port), kTuple);
  guard.cancel();
  if (ec) {
    if (std::chrono::steady_clock::now() >= deadline) co_return fail(Error("timed out").context("failed to resolve " + host));
    co_return fail(failure("failed to resolve " + host, ec));
  }
  co_return results;
}

template <class Stream>
asio::awaitable<Status> open_handshake(Stream& ws, const WebSocketTarget& target) {
  // Only the headers the protocol requires: Beast's own User-Agent goes.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  ws.read_message_max(kMaxIncomingMessageBytes);
  ws.auto_fragment(false);  // one message, one frame
  auto [ec] = co_await ws.async_handshake(host_header(target), target.resource, kTuple);
  if (ec) co_return fail(failure("WebSocket handshake failed", ec));
  co_return Status{};
}

}  // namespace

struct WebSocket::Impl {
  virtual ~Impl() = default;
  virtual asio::awaitable<Status> send_texts(std::span<const std::string_view> texts) = 0;
  virtual asio::awaitable<WebSocketFrame> read() = 0;
  virtual void set_deadline(std::optional<Deadline> deadline) = 0;
  virtual void close() = 0;
};

namespace {

template <class Stream>
class StreamImpl final : public WebSocket::Impl {
 public:
  template <class... Args>
  explicit StreamImpl(std::unique_ptr<asio::ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {
    // Beast answers pings by itself; the link treats ping and pong as faults,
    // so the first one ends the connection and the read reports it.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) return;
      control_frame_ = true;
      beast::get_lowest_layer(ws_).close();
    });
  }

  Stream& stream() { return ws_; }

  // Every message but the last is kept by the layer below; the last one's
  // write carries them all.
  asio::awaitable<Status> send_texts(std::span<const std::string_view> texts) override {
    ws_.text(true);
    auto& layer = ws_.next_layer();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      layer.gather(i + 1 < texts.size());
      auto [ec, n] = co_await ws_.async_write(asio::buffer(texts[i].data(), texts[i].size()), kTuple);
      (void)n;
      if (ec) {
        layer.gather(false);
        co_return fail(timed_out(ec) ? std::string("timed out") : ec.message());
      }
    }
    co_return Status{};
  }

  asio::awaitable<WebSocketFrame> read() override {
    read_buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(read_buffer_, kTuple);
    (void)n;
    WebSocketFrame frame;
    if (control_frame_) {
      frame.kind = WebSocketFrame::Kind::unexpected;
    } else if (!ec) {
      frame.kind = ws_.got_binary() ? WebSocketFrame::Kind::unexpected : WebSocketFrame::Kind::text;
      if (frame.kind == WebSocketFrame::Kind::text) {
        const auto data = read_buffer_.cdata();
        frame.text.assign(static_cast<const char*>(data.data()), data.size());
      }
      // A large message's room is not kept for the small ones after it.
      if (read_buffer_.capacity() > kKeptReadRoom) read_buffer_ = beast::flat_buffer();
    } else if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      frame.kind = WebSocketFrame::Kind::closed;
    } else {
      frame.kind = WebSocketFrame::Kind::failed;
      frame.timed_out = timed_out(ec);
      frame.text = frame.timed_out ? "timed out" : ec.message();
    }
    co_return frame;
  }

  void set_deadline(std::optional<WebSocket::Deadline> deadline) override {
    deadline_ = deadline;
    auto& lowest = beast::get_lowest_layer(ws_);
    if (deadline) lowest.expires_at(*deadline);
    else lowest.expires_never();
  }

  void close() override { beast::get_lowest_layer(ws_).close(); }

 private:
  bool timed_out(const error_code& ec) const {
    return ec == beast::error::timeout || (deadline_ && std::chrono::steady_clock::now() >= *deadline_);
  }

  static constexpr std::size_t kKeptReadRoom = 64 * 1024;

  std::unique_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
  Stream ws_;
  beast::flat_buffer read_buffer_;
  bool control_frame_ = false;
  std::optional<WebSocket::Deadline> deadline_;
};

// Why a step before `deadline` failed: "timed out" once the deadline has passed.
Error step_error(std::string_view what, const error_code& ec, WebSocket::Deadline deadline) {
  if (ec == beast::error::timeout || std::chrono::steady_clock::now() >= deadline)
    return Error("timed out").context(std::string(what));
  return failure(what, ec);
}

// TCP to the first address that accepts, TLS when the stream has it, then the opening handshake.
template <class Stream>
asio::awaitable<Status> open(Stream& ws, const tcp::resolver::results_type& addresses, const WebSocketTarget& target,
                             WebSocket::Deadline deadline) {
  auto& tcp_stream = beast::get_lowest_layer(ws);
  tcp_stream.expires_at(deadline);
  {
    // Each attempt on a socket opened close-on-exec; the last failure is the one reported.
    error_code ec = asio::error::host_not_found;
    for (const auto& entry : addresses) {
      error_code ignored;
      tcp_stream.socket().close(ignored);
      ec = platform::open_socket(tcp_stream.socket(), entry.endpoint().protocol());
      if (ec) continue;
      std::tie(ec) = co_await tcp_stream.async_connect(entry.endpoint(), kTuple);
      if (!ec || ec == beast::error::timeout) break;
    }
    if (ec) co_return fail(step_error("failed to connect to " + target.host, ec, deadline));
  }
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    auto [ec] = co_await ws.next_layer().next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
    if (ec) co_return fail(step_error("TLS handshake failed", ec, deadline));
  }
  auto shaken = co_await open_handshake(ws, target);
  if (!shaken) {
    if (std::chrono::steady_clock::now() >= deadline)
      co_return fail(Error("timed out").context("WebSocket handshake failed"));
    co_return shaken;
  }
  tcp_stream.expires_never();
  co_return Status{};
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

asio::awaitable<Result<std::unique_ptr<WebSocket>>> WebSocket::connect(const WebSocketTarget& target,
                                                                     Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  const std::string host = unbracketed(target.host);
  auto resolved = co_await resolve(host, target.port, deadline);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));

  if (!target.tls) {
    auto impl = std::make_unique<StreamImpl<PlainStream>>(nullptr, ex);
    RELAY_CO_CHECK(co_await open(impl->stream(), *resolved, target, deadline));
    co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
  }

  auto tls = client_tls_context();
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  auto& ctx = **tls;
  auto impl = std::make_unique<StreamImpl<TlsStream>>(std::move(*tls), ex, ctx);
  auto& ssl = impl->stream().next_layer().next_layer();
  // SNI carries names only, never address literals.
  if (!is_ip_literal(host) && SSL_set_tlsext_host_name(ssl.native_handle(), host.c_str()) != 1)
    co_return fail(Error("failed to set the TLS server name"));
  ssl.set_verify_callback(asio::ssl::host_name_verification(host));
  RELAY_CO_CHECK(co_await open(impl->stream(), *resolved, target, deadline));
  co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

asio::awaitable<Status> WebSocket::send_text(std::string_view text) {
  // One element, kept in the coroutine frame while the write runs.
  const std::array<std::string_view, 1> one{text};
  co_return co_await impl_->send_texts(one);
}
asio::awaitable<Status> WebSocket::send_texts(std::span<const std::string_view> texts) {
  return impl_->send_texts(texts);
}
asio::awaitable<WebSocketFrame> WebSocket::read() { return impl_->read(); }
void WebSocket::set_deadline(std::optional<Deadline> deadline) { impl_->set_deadline(deadline); }
void WebSocket::close() { impl_->close(); }

}  // namespace relay::dynamic_connector
