// Socket readiness on Linux: one epoll set, level-triggered, with an eventfd
// in it for wake-ups.
#ifdef __linux__

#include "platform/socket_poller.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace relay::platform {

struct SocketPoller::Impl {
  int epoll = -1;
  int wakeup = -1;                  // an eventfd; also watched, so a wake() ends the wait
  std::vector<epoll_event> events;  // what one wait hands back

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (wakeup >= 0) ::close(wakeup);
    if (epoll >= 0) ::close(epoll);
  }
};

SocketPoller::SocketPoller(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SocketPoller::SocketPoller(SocketPoller&&) noexcept = default;
SocketPoller& SocketPoller::operator=(SocketPoller&&) noexcept = default;
SocketPoller::~SocketPoller() = default;

Result<SocketPoller> SocketPoller::make() {
  auto impl = std::make_unique<Impl>();
  impl->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl->epoll < 0) return fail(Error::last_os_error().context("could not create a socket poller"));
  impl->wakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wakeup < 0) return fail(Error::last_os_error().context("could not create a socket poller's wake-up"));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = impl->wakeup;
  if (::epoll_ctl(impl->epoll, EPOLL_CTL_ADD, impl->wakeup, &ev) != 0)
    return fail(Error::last_os_error().context("could not watch a socket poller's wake-up"));
  return SocketPoller(std::move(impl));
}

Status SocketPoller::watch(NativeSocket socket, bool read, bool write) {
  epoll_event ev{};
  ev.events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  ev.data.fd = socket;
  // Most calls change what a watched socket is watched for.
  if (::epoll_ctl(impl_->epoll, EPOLL_CTL_MOD, socket, &ev) == 0) return {};
  if (errno == ENOENT && ::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, socket, &ev) == 0) return {};
  return fail(Error::last_os_error().context("could not watch a socket"));
}

void SocketPoller::forget(NativeSocket socket) {
  // ENOENT (never watched) and EBADF (closed already, which took it out) are both fine.
  ::epoll_ctl(impl_->epoll, EPOLL_CTL_DEL, socket, nullptr);
}

std::size_t SocketPoller::wait(std::span<Ready> out, std::chrono::milliseconds timeout) {
  auto& events = impl_->events;
  events.resize(out.size() + 1);  // room for the wake-up besides
  const int ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 0x7fffffff));
  const int n = ::epoll_wait(impl_->epoll, events.data(), static_cast<int>(events.size()), ms);
  std::size_t filled = 0;
  for (int i = 0; i < n; ++i) {
    const epoll_event& ev = events[static_cast<std::size_t>(i)];
    if (ev.data.fd == impl_->wakeup) {
      std::uint64_t count;
      [[maybe_unused]] auto drained = ::read(impl_->wakeup, &count, sizeof count);
      continue;
    }
    if (filled == out.size()) break;
    out[filled++] = Ready{.socket = ev.data.fd,
                          .readable = (ev.events & (EPOLLIN | EPOLLHUP)) != 0,
                          .writable = (ev.events & EPOLLOUT) != 0,
                          .failed = (ev.events & EPOLLERR) != 0};
  }
  return filled;  // n < 0 is EINTR: a wait that ended early
}

void SocketPoller::wake() {
  const std::uint64_t one = 1;
  // EAGAIN means the counter is full: a wake-up is pending already.
  [[maybe_unused]] auto written = ::write(impl_->wakeup, &one, sizeof one);
}

}  // namespace relay::platform

#endif
