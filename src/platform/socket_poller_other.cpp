// Socket readiness where there is no epoll: poll(2) (WSAPoll on Windows) over
// every watched socket and a wake-up socket. Compiled only in principle.
#ifndef __linux__

#include "platform/socket_poller.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace relay::platform {

namespace {

#ifdef _WIN32
using PollFd = WSAPOLLFD;
int poll_all(PollFd* fds, std::size_t n, int ms) { return ::WSAPoll(fds, static_cast<ULONG>(n), ms); }
void close_socket(NativeSocket s) { ::closesocket(s); }
void post_wake(NativeSocket s) {
  const char one = 1;
  ::send(s, &one, 1, 0);
}
void drain_wakes(NativeSocket s) {
  char bytes[64];
  while (::recv(s, bytes, sizeof bytes, 0) > 0) {
  }
}
Error socket_error(const char* what) { return Error(std::string(what) + " (WSA error " + std::to_string(::WSAGetLastError()) + ")"); }

// A UDP socket on loopback that sends to itself: the byte it sends makes it readable.
Result<std::pair<NativeSocket, NativeSocket>> wake_pair() {
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return fail(socket_error("could not create a socket poller's wake-up"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  u_long non_blocking = 1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    Error error = socket_error("could not set up a socket poller's wake-up");
    ::closesocket(s);
    return fail(std::move(error));
  }
  return std::pair{s, s};
}
#else
using PollFd = pollfd;
int poll_all(PollFd* fds, std::size_t n, int ms) { return ::poll(fds, static_cast<nfds_t>(n), ms); }
void close_socket(NativeSocket s) { ::close(s); }
void post_wake(NativeSocket s) {
  const char one = 1;
  [[maybe_unused]] auto written = ::write(s, &one, 1);
}
void drain_wakes(NativeSocket s) {
  char bytes[64];
  while (::read(s, bytes, sizeof bytes) > 0) {
  }
}

// A pipe, both ends non-blocking and close-on-exec.
Result<std::pair<NativeSocket, NativeSocket>> wake_pair() {
  int ends[2];
  if (::pipe(ends) != 0) return fail(Error::last_os_error().context("could not create a socket poller's wake-up"));
  for (int end : ends) {
    ::fcntl(end, F_SETFD, FD_CLOEXEC);
    ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
  }
  return std::pair{ends[0], ends[1]};
}
#endif

}  // namespace

struct SocketPoller::Impl {
  NativeSocket wake_read{}, wake_write{};  // the same socket on Windows
  std::vector<PollFd> fds;                 // the wake-up's read end first, then every watched socket

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    close_socket(wake_read);
    if (wake_write != wake_read) close_socket(wake_write);
  }

  std::vector<PollFd>::iterator find(NativeSocket s) {
    return std::find_if(fds.begin() + 1, fds.end(), [s](const PollFd& p) { return p.fd == s; });
  }
};

SocketPoller::SocketPoller(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SocketPoller::SocketPoller(SocketPoller&&) noexcept = default;
SocketPoller& SocketPoller::operator=(SocketPoller&&) noexcept = default;
SocketPoller::~SocketPoller() = default;

Result<SocketPoller> SocketPoller::make() {
  auto pair = wake_pair();
  if (!pair) return fail(std::move(pair).error());
  auto impl = std::make_unique<Impl>();
  impl->wake_read = pair->first;
  impl->wake_write = pair->second;
  PollFd wake{};
  wake.fd = impl->wake_read;
  wake.events = POLLIN;
  impl->fds.push_back(wake);
  return SocketPoller(std::move(impl));
}

Status SocketPoller::watch(NativeSocket socket, bool read, bool write) {
  auto it = impl_->find(socket);
  if (it == impl_->fds.end()) {
    impl_->fds.push_back(PollFd{});
    it = impl_->fds.end() - 1;
    it->fd = socket;
  }
  it->events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
  return {};
}

void SocketPoller::forget(NativeSocket socket) {
  auto it = impl_->find(socket);
  if (it == impl_->fds.end()) return;
  *it = impl_->fds.back();
  impl_->fds.pop_back();
}

std::size_t SocketPoller::wait(std::span<Ready> out, std::chrono::milliseconds timeout) {
  auto& fds = impl_->fds;
  for (auto& p : fds) p.revents = 0;
  const int ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 0x7fffffff));
  if (poll_all(fds.data(), fds.size(), ms) <= 0) return 0;
  if (fds[0].revents != 0) drain_wakes(impl_->wake_read);
  std::size_t filled = 0;
  for (auto it = fds.begin() + 1; it != fds.end() && filled < out.size(); ++it) {
    if (it->revents == 0) continue;
    out[filled++] = Ready{.socket = it->fd,
                          .readable = (it->revents & (POLLIN | POLLHUP)) != 0,
                          .writable = (it->revents & POLLOUT) != 0,
                          .failed = (it->revents & (POLLERR | POLLNVAL)) != 0};
  }
  return filled;
}

void SocketPoller::wake() { post_wake(impl_->wake_write); }

}  // namespace relay::platform

#endif
