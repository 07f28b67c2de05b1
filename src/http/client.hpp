#pragma once
// The program's one HTTP client (libcurl underneath).
//
// Transfers run on one thread owned by the client's shared core, many at once,
// each at its own pace: the thread waits on their sockets and time-outs and
// works only on those that are ready or due, so transfers waiting on peers
// that never answer cost their socket and memory but no time. The awaiting
// coroutine is resumed on its own executor. Certificates are always
// verified, redirects are never followed, proxies come from the environment.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace relay::http {

namespace detail {
class ClientCore;
}

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  Headers headers;
  std::string body;                                  // sent exactly; no default content type is added
  // The body as pieces sent one after another, in place of `body` (then
  // empty): never joined into one string, read through a small buffer, so a
  // transfer that waits holds little of its own. `body_owner` keeps what they
  // point into alive until the transfer is over.
  std::vector<std::string_view> body_pieces;
  std::shared_ptr<const void> body_owner;
  std::optional<std::string> bearer;                 // "Authorization: Bearer <token>" (replaces any such header)
  std::optional<std::chrono::milliseconds> timeout;  // total time, overrides the client's
  std::optional<std::string> ca_pem;                 // trust only these anchors instead of the system store
  std::optional<std::string> tls_server_name;        // the name the certificate must carry; the URL's host is
                                                     // still where the connection goes (an address, say)
  bool verify_name = true;  // false: only the chain is verified, no name; honoured only with `ca_pem`
  bool keep_body = true;  // false: the transfer ends with the response head; the body is not read
  bool bare = false;      // only `headers`, the bearer and what HTTP needs (Host, Content-Length): no
                          // User-Agent, no Accept
  std::size_t max_body = 16 << 20;
};

struct ClientResponse {
  unsigned status = 0;
  Headers headers;   // of the final response, in arrival order
  std::string body;  // empty unless `keep_body`
};

// What failed, for logs and messages; never holds secrets.
struct ClientError {
  enum class Kind {
    builder,    // the request could not be built (URL, scheme, header, option)
    connect,    // name resolution or the TCP connection failed
    timeout,    // the total or the connect time-out passed
    tls,        // handshake or certificate verification failed
    request,    // sending the request or reading the response head failed
    body,       // reading the response body failed
    too_large,  // the body was longer than `max_body`
    cancelled,  // the awaiting operation was cancelled, or the client went away
  };
  Kind kind;
  std::string url;      // without userinfo, query or fragment ("" when it could not be parsed)
  std::string message;  // libcurl's (or the builder's) description

  // `HttpError { kind: Timeout, url: "http://h/p", source: "..." }`, for logs.
  std::string debug() const;
};

// The kind's name as `debug` writes it ("Timeout", "TooLarge").
std::string_view kind_name(ClientError::Kind kind);

using ClientResult = std::expected<ClientResponse, ClientError>;

// Cheap to copy; copies share one core. Safe to use from many coroutines at once.
class Client {
 public:
  struct Options {
    std::optional<std::chrono::milliseconds> timeout;  // total time of a request; none: no limit
    std::chrono::milliseconds connect_timeout{10000};
    // Connections kept open between requests are reused while idle for no
    // longer than this (then closed and a new one made; every new connection
    // is verified afresh). A kept connection found dead is replaced.
    std::chrono::seconds max_idle{118};
    // At most this many connections to one host and port at once; requests
    // beyond them wait for one (none: no limit).
    std::optional<unsigned> connections_per_host{};
    // False: every request makes a connection of its own and closes it when
    // it ends, without looking for one to reuse (libcurl would look at every
    // connection open to the same host and port, in use or not: thousands
    // waiting on the same peer make each new request cost as much).
    bool keep_connections = true;
  };

  // A client without a total time-out of its own.
  Client();
  explicit Client(Options options);

  // Sends one request and answers the response (any status) or what failed.
  // Cancelling the awaiting operation ends the transfer with kind `cancelled`.
  boost::asio::awaitable<ClientResult> send(ClientRequest request) const;

 private:
  std::shared_ptr<detail::ClientCore> core_;
};

// The User-Agent every request carries.
inline constexpr const char* kUserAgent = "quorvane-relay/" RELAY_VERSION;

#ifdef RELAY_TESTING
// Test builds only: an extra trust anchor (PEM) for every request without its own
// `ca_pem`, beside the system store; none removes it.
void set_test_extra_ca(std::optional<std::string> pem);
#endif

}  // namespace relay::http
