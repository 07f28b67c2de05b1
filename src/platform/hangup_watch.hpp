#pragma once
// A watch for the peer of a connected socket going away.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace relay::platform {

// Watches a connected socket for the peer's end of stream or reset without
// reading from it, so bytes of a later request, or of a body that a handler
// is still reading, stay where they are. A watch costs no descriptor of its
// own: the sockets watched on one execution context share one poller there,
// made by prepare() or by the first watch. Made once per connection.
class HangupWatch {
 public:
  // Makes the shared poller of `executor`'s context now, so that watching
  // later opens nothing (a server prepares each of its workers at start).
  static void prepare(const boost::asio::any_io_executor& executor);

  // Starts watching. `socket` stays owned by the caller; once it is closed
  // it is no longer watched. Completions run on `executor`.
  HangupWatch(const boost::asio::any_io_executor& executor, boost::asio::ip::tcp::socket& socket);
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Completes once the peer has closed its sending side or reset the
  // connection (at once when it already has); only cancellation ends it
  // otherwise. Where the platform cannot watch, it waits for cancellation.
  boost::asio::awaitable<void> wait();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay::platform
