#pragma once
// A blocking loopback client that sends exactly the bytes a test gives it, when
// it gives them: a peer that holds a body back, trickles it, or never reads.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay::testing {

// A blocking loopback client socket, closed when dropped.
class RawClient {
  using Clock = std::chrono::steady_clock;

 public:
  // `receive_buffer`, when not 0, is the socket's receive buffer, set before
  // it connects: a client on a slow link that takes its answers a little at a time.
  explicit RawClient(std::uint16_t port, int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ >= 0 && receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(RawClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawClient& operator=(RawClient&&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes) const {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything the relay sends until it closes, read for at most `limit`;
  // none when it has not closed by then.
  std::optional<std::string> read_to_end(std::chrono::milliseconds limit) const {
    std::string got;
    const auto until = Clock::now() + limit;
    char buf[8192];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads until what arrived ends with `end`; false when the relay closes or `until` passes first.
  bool read_until(std::string_view end, Clock::time_point until) const {
    std::string got;
    char buf[8192];
    while (!got.ends_with(end)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrived until it holds a whole answer head ("\r\n\r\n"), reading
  // no more than that needs (the rest of the answer stays unread); none when
  // the relay closes or `until` passes first.
  std::optional<std::string> read_head(Clock::time_point until) const {
    std::string got;
    char c;
    while (!got.ends_with("\r\n\r\n")) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      if (::recv(fd_, &c, 1, 0) != 1) return std::nullopt;
      got.push_back(c);
    }
    return got;
  }
  // True when something has arrived (or the relay has closed), without waiting.
  bool readable() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // True when the relay has closed its end (the answers it sent before are skipped).
  bool closed_by_relay() const {
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

 private:
  int fd_;
};

// The head of a signed POST to `target` whose body of `length` bytes the caller sends (or does not).
inline std::string signed_post_head(std::string_view target,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    std::size_t length) {
  std::string bytes = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                      std::to_string(length) + "\r\n";
  for (const auto& [name, value] : headers) bytes += name + ": " + value + "\r\n";
  return bytes + "\r\n";
}

}  // namespace relay::testing
