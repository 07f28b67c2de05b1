#pragma once
// Readiness of many sockets, for a thread that drives the sockets itself (the
// HTTP client's transfers): which of the watched sockets can be read or
// written now. Level-triggered: a socket is ready again at the next wait for
// as long as it has something to read or room to write.
//
// On Linux a wait costs in proportion to the sockets that are ready, however
// many are watched, so thousands of sockets waiting on peers that never
// answer cost nothing while they wait (epoll). Elsewhere a wait looks at every
// watched socket (poll).
//
// One thread owns a poller and calls all of it but wake(), which any thread may call.

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

#include "error.hpp"
#include "platform/sockets.hpp"

namespace relay::platform {

class SocketPoller {
 public:
  struct Ready {
    NativeSocket socket{};
    bool readable = false;  // data, or the peer's end, is waiting
    bool writable = false;
    bool failed = false;  // an error is pending on the socket
  };

  // A poller that watches nothing yet; the system's error when it could not make one.
  static Result<SocketPoller> make();

  SocketPoller(SocketPoller&&) noexcept;
  SocketPoller& operator=(SocketPoller&&) noexcept;
  ~SocketPoller();

  // Watches `socket` for reading and/or writing, in place of what it was
  // watched for before. An error or hang-up is reported even when neither is asked.
  Status watch(NativeSocket socket, bool read, bool write);
  // Stops watching `socket`; nothing when it was not watched. Call it before
  // the socket is closed.
  void forget(NativeSocket socket);

  // Waits until a watched socket is ready, wake() is called or `timeout`
  // passes, and fills `out` with the sockets that are ready (at most its
  // size; the others are ready again at the next wait); answers how many.
  std::size_t wait(std::span<Ready> out, std::chrono::milliseconds timeout);

  // Ends the current wait, or the next one if none is under way, early. Any thread.
  void wake();

 private:
  struct Impl;
  explicit SocketPoller(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay::platform
