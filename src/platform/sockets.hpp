#pragma once
// Sockets that are close-on-exec from the moment they exist (Asio opens and
// accepts without it).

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

#ifndef _WIN32
// socket(2) with SOCK_CLOEXEC: -1 and errno on failure.
int socket_cloexec(int domain, int type, int protocol);
#endif

// Sets close-on-exec on every descriptor above standard error: for those a
// library creates without it where no option reaches (libcurl's wake-up pair).
void close_on_exec_everything_open();

}  // namespace relay::platform
