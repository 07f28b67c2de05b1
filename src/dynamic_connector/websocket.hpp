#pragma once
// The broker link's WebSocket client: plain TCP or TLS, the bare opening
// handshake, whole text messages in and out.
//
// TLS verifies the broker's chain against the built-in public web roots and
// its host name; no client certificate, no proxy, no subprotocol or extension.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"

namespace relay::dynamic_connector {

// Where to connect, taken from a ws or wss URL.
struct WebSocketTarget {
  std::string host;  // as in the URL: a name, dotted IPv4 or bracketed IPv6
  std::uint16_t port = 0;
  bool tls = false;
  std::string resource;  // path and query, "/" at least
};

// What one read gives.
struct WebSocketFrame {
  enum class Kind {
    text,        // a whole text message
    closed,      // a close message, or the end of the connection
    unexpected,  // a binary, ping or pong message
    failed,      // a transport or protocol failure
  };
  Kind kind = Kind::failed;
  std::string text;        // the message (text), or the failure's description (failed)
  bool timed_out = false;  // failed because the deadline passed
};

// Incoming messages larger than this end the connection as a protocol failure.
inline constexpr std::size_t kMaxIncomingMessageBytes = 64u << 20;

class WebSocket {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Resolves the host, tries each address in turn, then TLS (for wss) and the
  // opening handshake, all before `deadline`. The error is the cause of the failure.
  // The connection lives on the calling coroutine's executor, which must be a strand
  // (or single-threaded) since one read and one send may be in progress at once.
  static boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> connect(const WebSocketTarget& target,
                                                                           Deadline deadline);

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Sends one text message and waits until it is written. The error is the WebSocket's.
  boost::asio::awaitable<Status> send_text(std::string_view text);
  // Sends the texts as text messages in order, all in one write of the
  // connection (in pieces only past 64 KiB), and waits until they are written.
  // The texts must stay valid until then. Nothing when `texts` is empty.
  boost::asio::awaitable<Status> send_texts(std::span<const std::string_view> texts);

  // Waits for the next message. A ping or pong ends the connection at once.
  boost::asio::awaitable<WebSocketFrame> read();

  // Bounds every read and send from now on (none: no bound); when the deadline
  // passes the connection is closed and what waits fails as timed out.
  void set_deadline(std::optional<Deadline> deadline);

  // Drops the connection without a close message; a pending read or send ends.
  void close();

  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay::dynamic_connector
