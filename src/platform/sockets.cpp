#include "platform/sockets.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace relay::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

#ifndef _WIN32

namespace {
error_code last_error() { return error_code(errno, asio::error::get_system_category()); }
}  // namespace

int socket_cloexec(int domain, int type, int protocol) { return ::socket(domain, type | SOCK_CLOEXEC, protocol); }

error_code open_socket(tcp::socket& socket, tcp protocol) {
  int fd = socket_cloexec(protocol.family(), SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) return last_error();
  error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

error_code open_acceptor(tcp::acceptor& acceptor, tcp protocol) {
  int fd = socket_cloexec(protocol.family(), SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) return last_error();
  error_code ec;
  acceptor.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  // accept() below must never block the thread: readiness comes from the reactor.
  acceptor.non_blocking(true, ec);
  return ec;
}

asio::awaitable<std::tuple<error_code, tcp::socket>> accept(tcp::acceptor& acceptor,
                                                            const asio::any_io_executor& ex) {
  for (;;) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      tcp::socket socket(ex);
      error_code ec;
      auto local = acceptor.local_endpoint(ec);
      if (!ec) socket.assign(local.protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return std::tuple(ec, std::move(socket));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::tuple(last_error(), tcp::socket(ex));
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
    if (ec) co_return std::tuple(ec, tcp::socket(ex));
  }
}

std::ptrdiff_t send_some(NativeSocket socket, const void* data, std::size_t size, bool& would_block) {
  for (;;) {
    const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    would_block = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    return n;
  }
}

std::ptrdiff_t receive_some(NativeSocket socket, void* data, std::size_t size, bool& would_block) {
  for (;;) {
    const ssize_t n = ::recv(socket, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    would_block = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    return n;
  }
}

error_code limit_unsent(tcp::socket& socket, int bytes) {
  if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) != 0)
    return last_error();
  return {};
}

void close_on_exec_everything_open() {
  DIR* dir = ::opendir("/proc/self/fd");  // itself close-on-exec
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

#else

// Windows: sockets are not inherited by the children of the process core,
// which hands each child an explicit list of handles.
error_code open_socket(tcp::socket& socket, tcp protocol) {
  error_code ec;
  socket.open(protocol, ec);
  return ec;
}

error_code open_acceptor(tcp::acceptor& acceptor, tcp protocol) {
  error_code ec;
  acceptor.open(protocol, ec);
  return ec;
}

asio::awaitable<std::tuple<error_code, tcp::socket>> accept(tcp::acceptor& acceptor,
                                                            const asio::any_io_executor& ex) {
  co_return co_await acceptor.async_accept(ex, kTuple);
}

std::ptrdiff_t send_some(NativeSocket socket, const void* data, std::size_t size, bool& would_block) {
  const int n = ::send(socket, static_cast<const char*>(data), static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
  would_block = n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK;
  return n;
}

std::ptrdiff_t receive_some(NativeSocket socket, void* data, std::size_t size, bool& would_block) {
  const int n = ::recv(socket, static_cast<char*>(data), static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
  would_block = n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK;
  return n;
}

// Windows has no bound on unsent bytes alone: the send buffer is fixed instead
// (which also ends its growth for fast readers).
error_code limit_unsent(tcp::socket& socket, int bytes) {
  error_code ec;
  socket.set_option(asio::socket_base::send_buffer_size(bytes), ec);
  return ec;
}

void close_on_exec_everything_open() {}

#endif

}  // namespace relay::platform
