#include "load/load_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace relay::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One keep-alive connection with the bytes received past the last answer.
struct Connection {
  explicit Connection(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  std::vector<char> buffer = std::vector<char>(16 * 1024);
  std::size_t have = 0;
  bool live = true;
  std::vector<std::uint32_t> latencies_ns;
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of the Content-Length field in a response header, or -1 when it has none.
long long content_length(std::string_view header) {
  constexpr std::string_view name = "\r\ncontent-length:";
  for (std::size_t at = header.find("\r\n"); at != std::string_view::npos; at = header.find("\r\n", at + 2)) {
    std::string_view rest = header.substr(at);
    if (rest.size() < name.size()) break;
    if (!std::equal(name.begin(), name.end(), rest.begin(), [](char a, char b) { return a == lower(b); })) continue;
    long long value = 0;
    std::size_t i = name.size();
    while (i < rest.size() && rest[i] == ' ') ++i;
    if (i == rest.size() || rest[i] < '0' || rest[i] > '9') return -1;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) value = value * 10 + (rest[i] - '0');
    return value;
  }
  return -1;
}

// Reads one whole response; its status, or 0 when the connection broke or the answer was unreadable.
asio::awaitable<unsigned> read_response(Connection& c) {
  for (;;) {
    std::string_view seen(c.buffer.data(), c.have);
    if (auto end = seen.find("\r\n\r\n"); end != std::string_view::npos) {
      std::string_view header = seen.substr(0, end + 2);
      long long length = content_length(header);
      if (length < 0 || header.size() < 12 || !header.starts_with("HTTP/1.1 ")) co_return 0;
      std::size_t total = end + 4 + static_cast<std::size_t>(length);
      if (c.have >= total) {
        unsigned status = static_cast<unsigned>((header[9] - '0') * 100 + (header[10] - '0') * 10 + (header[11] - '0'));
        std::memmove(c.buffer.data(), c.buffer.data() + total, c.have - total);
        c.have -= total;
        co_return status;
      }
      if (total > c.buffer.size()) c.buffer.resize(total);
    }
    if (c.have == c.buffer.size()) c.buffer.resize(c.buffer.size() * 2);
    auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(c.buffer.data() + c.have, c.buffer.size() - c.have),
                                                     kTuple);
    if (ec) co_return 0;
    c.have += n;
  }
}

asio::awaitable<void> drive(Connection& c, RequestFeed& feed, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    const std::string* request = feed.next();
    if (request == nullptr) break;
    const auto sent = Clock::now();
    auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(*request), kTuple);
    unsigned status = ec ? 0 : co_await read_response(c);
    if (status == 0) {
      ++c.failed;
      c.live = false;
      boost::system::error_code ignored;
      c.socket.close(ignored);
      break;
    }
    if (status != 200) {
      ++c.failed;
      continue;
    }
    ++c.ok;
    c.latencies_ns.push_back(static_cast<std::uint32_t>(
        std::min<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count(),
                               UINT32_MAX)));
  }
}

}  // namespace

double percentile_us(std::vector<std::uint32_t>& values, double fraction) {
  if (values.empty()) return 0;
  auto at = values.begin() + static_cast<std::ptrdiff_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return static_cast<double>(*at) / 1000.0;
}

namespace {

// What the connections counted, as one result over `seconds`.
template <class Connections>
LoadResult tally(const Connections& connections, double seconds) {
  LoadResult result;
  result.seconds = seconds;
  for (const auto& c : connections) {
    result.ok += c->ok;
    result.failed += c->failed;
    result.latencies_ns.insert(result.latencies_ns.end(), c->latencies_ns.begin(), c->latencies_ns.end());
  }
  result.p50_us = percentile_us(result.latencies_ns, 0.50);
  result.p99_us = percentile_us(result.latencies_ns, 0.99);
  return result;
}

}  // namespace

LoadResult& LoadResult::operator+=(const LoadResult& more) {
  ok += more.ok;
  failed += more.failed;
  seconds += more.seconds;
  latencies_ns.insert(latencies_ns.end(), more.latencies_ns.begin(), more.latencies_ns.end());
  p50_us = percentile_us(latencies_ns, 0.50);
  p99_us = percentile_us(latencies_ns, 0.99);
  return *this;
}

RequestFeed RequestFeed::repeating(std::string request) { return RequestFeed({std::move(request)}, true); }

RequestFeed RequestFeed::once_each(std::vector<std::string> requests) { return RequestFeed(std::move(requests), false); }

const std::string* RequestFeed::next() {
  std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  if (repeat_) return &requests_.front();
  return i < requests_.size() ? &requests_[i] : nullptr;
}

std::size_t RequestFeed::taken() const {
  std::size_t n = next_.load(std::memory_order_relaxed);
  return repeat_ ? n : std::min(n, requests_.size());
}

struct LoadClient::Impl {
  // One io_context per client thread; each connection lives on one of them.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::vector<std::unique_ptr<Connection>>> connections;  // by context
};

LoadClient::LoadClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoadClient::LoadClient(LoadClient&&) noexcept = default;
LoadClient& LoadClient::operator=(LoadClient&&) noexcept = default;
LoadClient::~LoadClient() = default;

Result<LoadClient> LoadClient::connect(std::uint16_t port, unsigned connections, unsigned threads) {
  auto impl = std::make_unique<Impl>();
  threads = std::clamp(threads, 1u, std::max(connections, 1u));
  for (unsigned t = 0; t < threads; ++t) {
    impl->contexts.push_back(std::make_unique<asio::io_context>(1));
    impl->connections.emplace_back();
  }
  const tcp::endpoint server{asio::ip::address_v4::loopback(), port};
  for (unsigned i = 0; i < connections; ++i) {
    auto c = std::make_unique<Connection>(*impl->contexts[i % threads]);
    boost::system::error_code ec;
    c->socket.connect(server, ec);
    if (!ec) c->socket.set_option(tcp::no_delay(true), ec);
    if (ec) return fail(Error::from_errno(ec.value()).context("Cannot connect to the relay"));
    impl->connections[i % threads].push_back(std::move(c));
  }
  return LoadClient(std::move(impl));
}

LoadResult LoadClient::run(RequestFeed& feed, std::chrono::milliseconds duration) {
  const auto started = Clock::now();
  const auto deadline = started + duration;
  for (std::size_t t = 0; t < impl_->contexts.size(); ++t) {
    for (auto& c : impl_->connections[t]) {
      c->latencies_ns.clear();
      c->ok = c->failed = 0;
      if (c->live) asio::co_spawn(*impl_->contexts[t], drive(*c, feed, deadline), asio::detached);
    }
  }
  {
    std::vector<std::jthread> threads;
    for (auto& io : impl_->contexts)
      threads.emplace_back([&io] {
        io->restart();
        io->run();
      });
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  LoadResult result;
  for (const auto& group : impl_->connections) result += tally(group, 0);
  result.seconds = seconds;
  return result;
}

unsigned LoadClient::live_connections() const {
  unsigned n = 0;
  for (const auto& group : impl_->connections)
    for (const auto& c : group) n += c->live ? 1 : 0;
  return n;
}

// ---- clients that wait for their answers -------------------------------------

namespace {

// One blocking keep-alive connection and what arrived past the last answer.
struct WaitingConnection {
  int fd = -1;
  std::vector<char> buffer = std::vector<char>(16 * 1024);
  std::size_t have = 0;
  bool live = true;
  std::vector<std::uint32_t> latencies_ns;
  std::uint64_t ok = 0, failed = 0;

  ~WaitingConnection() {
    if (fd >= 0) ::close(fd);
  }
  void drop() {
    live = false;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one whole response; its status, or 0 when the connection broke, timed out or the answer was unreadable.
unsigned read_answer(WaitingConnection& c) {
  for (;;) {
    std::string_view seen(c.buffer.data(), c.have);
    if (auto end = seen.find("\r\n\r\n"); end != std::string_view::npos) {
      std::string_view header = seen.substr(0, end + 2);
      const long long length = content_length(header);
      if (length < 0 || header.size() < 12 || !header.starts_with("HTTP/1.1 ")) return 0;
      const std::size_t total = end + 4 + static_cast<std::size_t>(length);
      if (c.have >= total) {
        const unsigned status =
            static_cast<unsigned>((header[9] - '0') * 100 + (header[10] - '0') * 10 + (header[11] - '0'));
        std::memmove(c.buffer.data(), c.buffer.data() + total, c.have - total);
        c.have -= total;
        return status;
      }
      if (total > c.buffer.size()) c.buffer.resize(total);
    }
    if (c.have == c.buffer.size()) c.buffer.resize(c.buffer.size() * 2);
    const ssize_t n = ::recv(c.fd, c.buffer.data() + c.have, c.buffer.size() - c.have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    c.have += static_cast<std::size_t>(n);
  }
}

void wait_for_answers(WaitingConnection& c, RequestFeed& feed, Clock::time_point deadline,
                      std::chrono::microseconds pause) {
  while (c.live && Clock::now() < deadline) {
    const std::string* request = feed.next();
    if (request == nullptr) break;
    const auto sent = Clock::now();
    const unsigned status = send_all(c.fd, *request) ? read_answer(c) : 0;
    if (status == 0) {
      ++c.failed;
      c.drop();
      break;
    }
    if (status != 200) {
      ++c.failed;
    } else {
      ++c.ok;
      c.latencies_ns.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count(), UINT32_MAX)));
    }
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

struct WaitingClients::Impl {
  std::vector<std::unique_ptr<WaitingConnection>> connections;
  std::chrono::microseconds pause{0};
};

WaitingClients::WaitingClients(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WaitingClients::WaitingClients(WaitingClients&&) noexcept = default;
WaitingClients& WaitingClients::operator=(WaitingClients&&) noexcept = default;
WaitingClients::~WaitingClients() = default;

Result<WaitingClients> WaitingClients::connect(std::uint16_t port, unsigned clients, std::chrono::microseconds pause) {
  auto impl = std::make_unique<Impl>();
  impl->pause = pause;
  for (unsigned i = 0; i < std::max(clients, 1u); ++i) {
    auto c = std::make_unique<WaitingConnection>();
    c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->fd < 0) return fail(Error::last_os_error().context("Cannot open a client socket"));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c->fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      return fail(Error::last_os_error().context("Cannot connect to the server"));
    const int on = 1;
    ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // No answer waits for ever: a silent server breaks the connection.
    const timeval limit{10, 0};
    ::setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    impl->connections.push_back(std::move(c));
  }
  return WaitingClients(std::move(impl));
}

LoadResult WaitingClients::run(RequestFeed& feed, std::chrono::milliseconds duration) {
  const auto started = Clock::now();
  const auto deadline = started + duration;
  {
    std::vector<std::jthread> threads;
    for (auto& c : impl_->connections) {
      c->latencies_ns.clear();
      c->ok = c->failed = 0;
      if (c->live) threads.emplace_back([&c, &feed, deadline, pause = impl_->pause] { wait_for_answers(*c, feed, deadline, pause); });
    }
  }
  return tally(impl_->connections, std::chrono::duration<double>(Clock::now() - started).count());
}

unsigned WaitingClients::live_connections() const {
  unsigned n = 0;
  for (const auto& c : impl_->connections) n += c->live ? 1 : 0;
  return n;
}

}  // namespace relay::bench
