#pragma once
// Sockets that are close-on-exec from the moment they exist (Asio opens and
// accepts without it).

#include <cstddef>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace relay::platform {

// Opens `socket` (closed before) for `protocol`, close-on-exec.
boost::system::error_code open_socket(boost::asio::ip::tcp::socket& socket, boost::asio::ip::tcp protocol);
// Opens `acceptor` (closed before) for `protocol`, close-on-exec.
boost::system::error_code open_acceptor(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp protocol);
// Accepts one connection on `acceptor` (opened by open_acceptor), close-on-exec
// from the start, as a socket whose handlers run on `socket_executor`; the
// errors are those of Asio's own accept.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept(
    boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::any_io_executor& socket_executor);

// Bounds what the kernel keeps for `socket` of what was written and not yet
// sent to `bytes` (a writer waits once that much is queued), so a peer that
// reads nothing holds that much of the machine's memory, not the whole send
// buffer the kernel would grow for it. What is sent and waits for the peer's
// acknowledgement is bounded by the peer's own window as before.
boost::system::error_code limit_unsent(boost::asio::ip::tcp::socket& socket, int bytes);

// A socket as the system names it.
using NativeSocket = boost::asio::ip::tcp::socket::native_handle_type;

// One send or receive on a non-blocking socket, for code that drives the
// socket itself (the TLS library): the bytes moved, 0 at the peer's end (a
// receive), or -1 with errno set; `would_block` when nothing can move now. A
// send to a peer that is gone never raises SIGPIPE.
std::ptrdiff_t send_some(NativeSocket socket, const void* data, std::size_t size, bool& would_block);
std::ptrdiff_t receive_some(NativeSocket socket, void* data, std::size_t size, bool& would_block);

#ifndef _WIN32
// socket(2) with SOCK_CLOEXEC: -1 and errno on failure.
int socket_cloexec(int domain, int type, int protocol);
#endif

// Sets close-on-exec on every descriptor above standard error: for those a
// library creates without it where no option reaches (libcurl's wake-up pair).
void close_on_exec_everything_open();

}  // namespace relay::platform
