// The listener with short limits, in-process, over plain TCP and TLS: the
// socket limit is a limit on silence, a body has a time of its own, a client
// that leaves cancels its handler, and at the cap connections that linger or
// read a body give way to new ones.
#include "server/listener.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "server/body_budget.hpp"
#include "server/connection_table.hpp"
#include "server/tls_config.hpp"
#include "support/relay_server.hpp"
#include "support/temp_dir.hpp"

namespace relay::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 1000ms;           // the listener's silence limit in these tests
constexpr std::size_t kBigAnswer = 16 << 20;  // far more than the kernel buffers a slow reader's socket
// A body's time in these tests: 1 s and a second for every 100 bytes that arrived.
constexpr auto kBodyGrace = 1000ms;
constexpr std::uint64_t kBodyRate = 100;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the waiting handlers saw.
struct Seen {
  std::atomic<bool> started{false};
  std::atomic<int> starts{0};
  std::atomic<bool> finished{false};
  std::atomic<bool> cancelled{false};
};

asio::awaitable<http::Response> wait_handler(Seen& seen, bool shielded, std::chrono::milliseconds work) {
  if (shielded) co_await http::keep_running_when_caller_leaves();
  seen.started = true;
  ++seen.starts;
  asio::steady_timer timer(co_await asio::this_coro::executor, work);
  auto [ec] = co_await timer.async_wait(kTuple);
  if (ec) {
    seen.cancelled = true;
    co_return http::Response::empty(500);
  }
  seen.finished = true;
  co_return http::Response::empty(204);
}

// Answers of GET /kib made so far.
std::atomic<int> kib_answers{0};

http::Handler test_router(Seen& waiting, Seen& shielded, Seen& held) {
  http::Router r;
  r.post("/size", [](http::Request req) -> asio::awaitable<http::Response> {
    auto body = co_await req.read_body(64 << 20);
    http::Response res;
    res.status = body ? 200 : 400;
    res.body = body ? std::to_string(body->size()) : body.error().message();
    co_return res;
  });
  r.get("/big", [](http::Request) -> asio::awaitable<http::Response> {
    http::Response res;
    res.body.assign(kBigAnswer, 'x');
    co_return res;
  });
  r.get("/wait", [&](http::Request) { return wait_handler(waiting, false, 20s); });
  r.post("/wait", [&](http::Request) { return wait_handler(waiting, false, 20s); });  // its body stays unread
  r.get("/hold", [&](http::Request) { return wait_handler(held, false, 20s); });
  // Reads its body whole, then holds it while it runs on.
  r.post("/read-and-hold", [&](http::Request req) -> asio::awaitable<http::Response> {
    auto body = co_await req.read_body(64 << 20);
    if (!body) co_return http::Response::empty(400);
    co_return co_await wait_handler(held, false, 20s);
  });
  r.get("/shielded", [&](http::Request) { return wait_handler(shielded, true, 500ms); });
  r.get("/kib", [](http::Request) -> asio::awaitable<http::Response> {
    ++kib_answers;
    http::Response res;
    res.body.assign(1024, 'k');
    co_return res;
  });
  r.get("/health", [](http::Request) -> asio::awaitable<http::Response> {
    http::Response res;
    res.body = "healthy";
    co_return res;
  });
  return r.build();
}

// A blocking client over plain TCP or TLS (no certificate checks).
class Client {
 public:
  Client(std::uint16_t port, bool tls, std::optional<int> receive_buffer = std::nullopt) : socket_(io_) {
    socket_.open(tcp::v4());
    if (receive_buffer) socket_.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if (tls) {
      tls_.emplace(socket_, ctx_);
      tls_->handshake(asio::ssl::stream_base::client);
    }
  }

  void write(std::string_view bytes) {
    if (tls_) asio::write(*tls_, asio::buffer(bytes));
    else asio::write(socket_, asio::buffer(bytes));
  }
  // Up to `n` bytes; 0 at the end of the stream or on an error.
  std::size_t read_some(char* into, std::size_t n) {
    boost::system::error_code ec;
    std::size_t got = tls_ ? tls_->read_some(asio::buffer(into, n), ec) : socket_.read_some(asio::buffer(into, n), ec);
    if (ec) ended_ = ec;
    return ec ? 0 : got;
  }
  // One answer: its status and body (status 0 when the connection ended first),
  // pausing for `pause` after every `chunk` bytes of body.
  std::pair<unsigned, std::string> answer(std::size_t chunk = 65536, std::chrono::milliseconds pause = 0ms) {
    std::vector<char> buf(chunk);
    for (;;) {
      if (auto end = pending_.find("\r\n\r\n"); end != std::string::npos) {
        unsigned status = static_cast<unsigned>(std::stoul(pending_.substr(9, 3)));
        std::size_t length = 0;
        if (auto at = pending_.find("Content-Length: "); at != std::string::npos && at < end)
          length = std::stoul(pending_.substr(at + 16));
        std::size_t since_pause = 0;
        while (pending_.size() < end + 4 + length) {
          if (since_pause >= chunk) {
            std::this_thread::sleep_for(pause);
            since_pause = 0;
          }
          std::size_t n = read_some(buf.data(), buf.size());
          if (n == 0) return {0, "cut after " + std::to_string(pending_.size() - end - 4) + " body bytes"};
          pending_.append(buf.data(), n);
          since_pause += n;
        }
        std::string body = pending_.substr(end + 4, length);
        pending_.erase(0, end + 4 + length);
        return {status, body};
      }
      std::size_t n = read_some(buf.data(), buf.size());
      if (n == 0) return {0, "no answer (" + ended_.message() + ")"};
      pending_.append(buf.data(), n);
    }
  }
  // Takes in what has arrived without waiting; true once the head of an
  // answer is there (or the connection has ended).
  bool answer_arrived() {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    char buf[4096];
    while (!ec) {
      std::size_t n = tls_ ? tls_->read_some(asio::buffer(buf), ec) : socket_.read_some(asio::buffer(buf), ec);
      if (!ec) pending_.append(buf, n);
    }
    const bool ended = ec != asio::error::would_block;
    if (ended) ended_ = ec;
    socket_.non_blocking(false, ec);
    return ended || pending_.find("\r\n\r\n") != std::string::npos;
  }
  // Reads, a little at a time, until the head of an answer is there: false
  // when it has not come within `limit`. Reads no more of the body than
  // arrives with the head.
  bool head_within(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    char buf[1024];
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return false;
      std::size_t n = read_some(buf, sizeof buf);
      if (n == 0) return false;
      pending_.append(buf, n);
    }
    return true;
  }
  void close() { socket_.close(); }
  // Ends both directions; a write blocked in another thread then fails.
  void shut_down() { ::shutdown(socket_.native_handle(), SHUT_RDWR); }
  // Each write leaves at once, however small.
  void no_delay() { socket_.set_option(tcp::no_delay(true)); }
  // Over TCP, under any TLS: true when the server has closed its socket, not
  // only its sending side (bytes sent to it then come back as a reset).
  bool closed_to_writes() {
    for (int i = 0; i < 2; ++i) {
      if (::send(socket_.native_handle(), "x", 1, MSG_NOSIGNAL) < 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Plain TCP only: true when the server closes the connection within
  // `limit`; what it sent before is skipped.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      if (n > 0) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }
  // Everything until the server closes (at most 10 s).
  std::string rest() {
    std::string got;
    char buf[65536];
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      std::size_t n = read_some(buf, sizeof buf);
      if (n == 0) break;
      got.append(buf, n);
    }
    return pending_ + got;
  }

 private:
  asio::io_context io_;
  asio::ssl::context ctx_{asio::ssl::context::tls_client};
  tcp::socket socket_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  std::string pending_;
  boost::system::error_code ended_;  // how the connection ended, as a read saw it
};

bool wait_for(const std::atomic<bool>& flag, std::chrono::milliseconds limit = 10s) {
  const auto until = Clock::now() + limit;
  while (!flag && Clock::now() < until) std::this_thread::sleep_for(5ms);
  return flag;
}

// Waits (at most 10 s) until handlers have started `n` times.
bool wait_for_starts(const Seen& seen, int n) {
  const auto until = Clock::now() + 10s;
  while (seen.starts < n && Clock::now() < until) std::this_thread::sleep_for(5ms);
  return seen.starts >= n;
}

class ListenerTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                      "/CN=localhost -keyout " + (dir_->path() / "key.pem").string() + " -out " +
                      (dir_->path() / "cert.pem").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { delete dir_; }

  // The limits the listener serves with.
  virtual ListenerLimits limits() const {
    ListenerLimits limits;
    limits.io_timeout = kLimit;
    limits.linger = 1s;
    limits.body_grace = kBodyGrace;
    limits.body_min_rate = kBodyRate;
    return limits;
  }

  void SetUp() override {
    port_ = testing::free_port();
    const ListenerLimits limits = this->limits();
    tcp::endpoint address(asio::ip::make_address("127.0.0.1"), port_);
    auto router = test_router(waiting_, shielded_, held_);
    if (tls()) {
      auto ctx = load_tls_config(dir_->path() / "cert.pem", dir_->path() / "key.pem");
      ASSERT_TRUE(ctx) << ctx.error().report();
      asio::co_spawn(io_, serve_tls(address, router, *ctx, limits), [](std::exception_ptr, Status) {});
    } else {
      asio::co_spawn(io_, serve_plain(address, router, limits), [](std::exception_ptr, Status) {});
    }
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    for (int i = 0; i < 500; ++i) {
      asio::io_context probe_io;
      tcp::socket probe(probe_io);
      boost::system::error_code ec;
      probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
      if (!ec) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the listener did not start";
  }
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  bool tls() const { return GetParam(); }
  Client client(std::optional<int> receive_buffer = std::nullopt) { return Client(port_, tls(), receive_buffer); }

  static testing::TempDir* dir_;
  std::uint16_t port_ = 0;
  Seen waiting_, shielded_, held_;
  asio::io_context io_;
  std::vector<std::thread> threads_;
};
testing::TempDir* ListenerTest::dir_ = nullptr;

TEST_P(ListenerTest, ABodyArrivingSlowlyButSteadilyIsReadWhole) {
  auto c = client();
  const std::size_t chunks = 25, chunk = 100;  // 3 s in all, never more than 120 ms of silence
  c.write("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(chunks * chunk) + "\r\n\r\n");
  const auto started = Clock::now();
  for (std::size_t i = 0; i < chunks; ++i) {
    std::this_thread::sleep_for(120ms);
    c.write(std::string(chunk, 'b'));
  }
  ASSERT_GT(Clock::now() - started, 2 * kLimit);
  auto [status, body] = c.answer();
  EXPECT_EQ(status, 200u) << body;
  EXPECT_EQ(body, std::to_string(chunks * chunk));
}

TEST_P(ListenerTest, ASlowReaderGetsTheWholeAnswer) {
  auto c = client(65536);
  c.write("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto started = Clock::now();
  auto [status, body] = c.answer(65536, 15ms);
  EXPECT_EQ(status, 200u) << body.substr(0, 100);
  EXPECT_EQ(body.size(), kBigAnswer);
  EXPECT_GT(Clock::now() - started, kLimit);  // the answer really took longer than the limit
}

TEST_P(ListenerTest, AClientThatReadsNoneOfItsAnswersMakesTheKernelHoldLittleOfThem) {
  // 4000 requests for 1 KiB each at once, on a small receive buffer, and
  // nothing read: the relay answers only as many as the kernel keeps for it
  // (some 64 KiB beside what the client's window takes), not megabytes.
  kib_answers = 0;
  auto c = client(4096);
  std::string requests;
  for (int i = 0; i < 4000; ++i) requests += "GET /kib HTTP/1.1\r\nHost: t\r\n\r\n";
  std::thread sender([&] {
    try {
      c.write(requests);
    } catch (const boost::system::system_error&) {
    }
  });
  std::this_thread::sleep_for(500ms);
  const int answered = kib_answers;
  EXPECT_GT(answered, 10);
  EXPECT_LT(answered, 400);
  c.shut_down();
  sender.join();
}

TEST_P(ListenerTest, SilenceLongerThanTheLimitStillEndsTheConnection) {
  auto c = client();
  c.write("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789");
  const auto started = Clock::now();
  auto [status, body] = c.answer();
  EXPECT_EQ(status, 0u) << body;  // closed without an answer
  EXPECT_GE(Clock::now() - started, kLimit - 100ms);
  EXPECT_LT(Clock::now() - started, 10s);
}

TEST_P(ListenerTest, AClientThatLeavesCancelsItsHandlerUnlessItShieldsItself) {
  struct Case {
    const char* target;
    Seen& seen;
    bool finishes;
  };
  const Case cases[] = {{"/wait", waiting_, false}, {"/shielded", shielded_, true}};
  for (const auto& k : cases) {
    auto c = client();
    c.write(std::string("GET ") + k.target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(wait_for(k.seen.started)) << k.target;
    c.close();
    EXPECT_TRUE(wait_for(k.finishes ? k.seen.finished : k.seen.cancelled)) << k.target;
    EXPECT_NE(k.seen.finished.load(), k.seen.cancelled.load()) << k.target;
  }
  // The listener goes on serving.
  auto c = client();
  c.write("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(c.answer().second, "3");
}

TEST_P(ListenerTest, WatchingTheConnectionTakesNoBytesOfPipelinedRequests) {
  auto c = client();
  c.write("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n12345"
          "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 7\r\n\r\n1234567"
          "GET /wait HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.answer(), (std::pair<unsigned, std::string>{200, "5"}));
  EXPECT_EQ(c.answer(), (std::pair<unsigned, std::string>{200, "7"}));
  ASSERT_TRUE(wait_for(waiting_.started));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(waiting_.cancelled);  // a client still there is not taken for gone
}

TEST_P(ListenerTest, AClientThatLeavesWithItsBodyUnreadStillCancelsItsHandler) {
  auto c = client();
  c.write("POST /wait HTTP/1.1\r\nHost: t\r\nContent-Length: 8388608\r\n\r\n");
  // More than the listener takes in with the head; little enough that the
  // socket holds it all and the client's end of stream arrives behind it.
  c.write(std::string(65536, 'b'));
  ASSERT_TRUE(wait_for(waiting_.started));
  c.close();
  EXPECT_TRUE(wait_for(waiting_.cancelled));
}

TEST_P(ListenerTest, AChunkedBodyIsReadAndTheRequestAfterItAnswered) {
  auto c = client();
  c.write("POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n"
          "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_EQ(c.answer(), (std::pair<unsigned, std::string>{200, "8"}));
  EXPECT_EQ(c.answer(), (std::pair<unsigned, std::string>{200, "2"}));
}

TEST_P(ListenerTest, AHeadItCannotFrameIsAnsweredAndNothingAfterItIsRead) {
  const std::string next = "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab";
  const std::pair<std::string, std::string_view> cases[] = {
      {"GET /size HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(70000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
  };
  for (const auto& [head, status_line] : cases) {
    auto c = client();
    c.write(head + next);
    const std::string got = c.rest();
    EXPECT_TRUE(got.starts_with(status_line)) << got.substr(0, 200);
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;  // one answer only
  }
}

TEST_P(ListenerTest, ABodyThatTricklesPastItsTimeIsAnswered408AndClosed) {
  // A byte every 100 ms (never silent for long): 10 bytes a second buy 0.1 s
  // a second at the minimum rate, so the grace runs out at a ninth past it.
  // The announced megabyte buys nothing.
  constexpr int kTrickle = 10;
  constexpr auto kTime = kBodyGrace * static_cast<int>(kBodyRate) / (static_cast<int>(kBodyRate) - kTrickle);
  auto c = client();
  c.write("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n");
  const auto began = Clock::now();
  bool answered = false;
  for (int i = 0; i < 80 && !answered; ++i) {
    c.write("b");
    std::this_thread::sleep_for(100ms);
    answered = c.answer_arrived();
  }
  const auto took = Clock::now() - began;
  ASSERT_TRUE(answered) << "no answer while the body trickled for 8 s";
  auto [status, body] = c.answer();
  EXPECT_EQ(status, 408u) << body;
  EXPECT_GE(took, kTime - 100ms);
  EXPECT_LT(took, kTime + 3s);
  // Then the connection closes (after its linger of 1 s).
  bool closed = false;
  for (int i = 0; i < 25 && !closed; ++i) closed = c.closed_to_writes();
  EXPECT_TRUE(closed);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ListenerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// The same listener with a cap of `kCap` connections, over plain TCP.
class ListenerCapTest : public ListenerTest {
 protected:
  static constexpr std::size_t kCap = 3;

  ListenerLimits limits() const override {
    ListenerLimits limits = ListenerTest::limits();
    limits.max_connections = kCap;
    return limits;
  }
  // A connection that has had one answer and now waits for its next request.
  std::unique_ptr<Client> served() {
    auto c = std::make_unique<Client>(port_, false);
    c->write("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx");
    EXPECT_EQ(c->answer().second, "1");
    // The answer arrives before the listener counts the connection as
    // waiting: give it that moment, so the order of waiting is this order.
    std::this_thread::sleep_for(50ms);
    return c;
  }
};

TEST_P(ListenerCapTest, AtTheCapTheConnectionThatWaitedLongestGivesWay) {
  std::vector<std::unique_ptr<Client>> waiting;
  for (std::size_t i = 0; i < kCap; ++i) waiting.push_back(served());
  for (std::size_t newcomer = 0; newcomer < 2; ++newcomer) {
    auto c = served();  // answered, in the place of the one that waited longest
    EXPECT_TRUE(waiting[newcomer]->closed_within(5s)) << newcomer;
    for (std::size_t later = newcomer + 1; later < kCap; ++later)
      EXPECT_FALSE(waiting[later]->closed_within(100ms)) << newcomer << " " << later;
    waiting.push_back(std::move(c));
  }
}

TEST_P(ListenerCapTest, ANewConnectionStillWaitingForItsFirstRequestGoesAfterThoseServed) {
  // It came first, but has not sent its request yet: the newest of those
  // that have, not it, gives way first. Everyone here has waited less than
  // ConnectionTable::kIdle.
  Client quiet(port_, false);
  std::this_thread::sleep_for(50ms);
  std::vector<std::unique_ptr<Client>> served_ones;
  for (std::size_t i = 0; i + 1 < kCap; ++i) served_ones.push_back(served());
  auto newcomer = served();
  EXPECT_TRUE(served_ones[0]->closed_within(5s));
  EXPECT_FALSE(quiet.closed_within(100ms));
  quiet.write("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(quiet.answer().first, 200u);
}

TEST_P(ListenerCapTest, AConnectionServingARequestNeverGivesWayAndNewOnesAreRefusedWhenAllAre) {
  Client serving(port_, false);
  serving.write("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(wait_for(waiting_.started));
  std::vector<std::unique_ptr<Client>> others;
  for (std::size_t i = 0; i + 1 < kCap; ++i) others.push_back(served());
  // Two newcomers: each takes the place of a waiting connection, never the serving one.
  for (std::size_t i = 0; i + 1 < kCap; ++i) {
    auto c = served();
    EXPECT_TRUE(others[i]->closed_within(5s)) << i;
    others.push_back(std::move(c));
  }
  EXPECT_FALSE(serving.closed_within(100ms));
  EXPECT_FALSE(waiting_.cancelled);

  // With every place serving a request, a newcomer is refused.
  for (std::size_t i = kCap - 1; i < others.size(); ++i) others[i]->write("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto until = Clock::now() + 10s;
  while (held_.starts < static_cast<int>(kCap) - 1 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(held_.starts, static_cast<int>(kCap) - 1);
  Client refused(port_, false);
  EXPECT_TRUE(refused.closed_within(5s));
  EXPECT_FALSE(serving.closed_within(100ms));
  EXPECT_FALSE(waiting_.cancelled);
}

INSTANTIATE_TEST_SUITE_P(Plain, ListenerCapTest, ::testing::Values(false), [](const auto&) { return "Plain"; });

// The same listener with a small budget for the bodies it holds, and a body
// time long enough for the test to fill it: 5 s for a body of one byte.
class ListenerBodyBudgetTest : public ListenerTest {
 protected:
  static constexpr std::uint64_t kMiB = 1 << 20;
  static constexpr std::uint64_t kSmallRoom = kMiB / 2;

  ListenerLimits limits() const override {
    ListenerLimits limits = ListenerTest::limits();
    limits.io_timeout = 10s;
    limits.body_grace = 5s;
    limits.body_budget = budget_;
    return limits;
  }
  // Waits (at most 10 s) until the bodies hold `bytes`; what they hold then.
  std::uint64_t held_becomes(std::uint64_t bytes) const {
    const auto until = Clock::now() + 10s;
    while (budget_->held() != bytes && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return budget_->held();
  }
  static std::string post_size(std::uint64_t length) {
    return "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }

  std::shared_ptr<BodyBudget> budget_ = std::make_shared<BodyBudget>(4 * kMiB, kSmallRoom);
};

TEST_P(ListenerBodyBudgetTest, ABodyBeyondTheBudgetIsAnswered503UnreadAndEveryShareComesBack) {
  // Three bodies of 1 MiB hold all that large bodies may (3.5 MiB): read
  // whole, by handlers that run on, so none of them may give way.
  std::vector<std::unique_ptr<Client>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<Client>(port_, tls()));
    holders.back()->write("POST /read-and-hold HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kMiB) +
                          "\r\n\r\n" + std::string(kMiB, 'h'));
  }
  ASSERT_EQ(held_becomes(3 * kMiB), 3 * kMiB);
  ASSERT_TRUE(wait_for_starts(held_, 3));

  auto refused = client();
  refused.write(post_size(kMiB) + std::string(1000, 'r'));
  const std::string answer = refused.rest();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
  EXPECT_NE(answer.find("Retry-After: 5\r\n"), std::string::npos) << answer;
  EXPECT_EQ(budget_->held(), 3 * kMiB);

  // A small body has the room kept for small ones.
  auto small = client();
  small.write(post_size(1000) + std::string(1000, 's'));
  EXPECT_EQ(small.answer(), (std::pair<unsigned, std::string>{200, "1000"}));
  EXPECT_EQ(held_becomes(3 * kMiB), 3 * kMiB);

  // A chunked body takes room as it grows, and is refused once it outgrows what is left.
  auto chunked = client();
  chunked.write("POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  bool answered = false;
  for (int i = 0; i < 64 && !answered; ++i) {
    try {
      chunked.write(chunk);
    } catch (const boost::system::system_error&) {
      break;  // closed after its answer
    }
    std::this_thread::sleep_for(10ms);
    answered = chunked.answer_arrived();
  }
  EXPECT_EQ(chunked.answer().first, 503u);
  EXPECT_EQ(held_becomes(3 * kMiB), 3 * kMiB);

  // A handler whose client leaves is cancelled, and its body's share comes back.
  holders[0]->close();
  EXPECT_EQ(held_becomes(2 * kMiB), 2 * kMiB);
  holders[1]->close();
  holders[2]->close();
  EXPECT_EQ(held_becomes(0), 0u);

  // With the room back, a body the size of the refused one is read whole.
  auto later = client();
  later.write(post_size(kMiB) + std::string(kMiB, 'l'));
  EXPECT_EQ(later.answer(), (std::pair<unsigned, std::string>{200, std::to_string(kMiB)}));
  EXPECT_EQ(held_becomes(0), 0u);
}

TEST_P(ListenerBodyBudgetTest, StalledBodiesGiveWayToOneThatNeedsRoomAndAreAnswered408) {
  // Three bodies of 1 MiB of which one byte came hold all that large bodies may.
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<Client>(port_, tls()));
    stalled.back()->write(post_size(kMiB) + "s");
    std::this_thread::sleep_for(50ms);  // the first is the furthest from done
  }
  ASSERT_EQ(held_becomes(3 * kMiB), 3 * kMiB);
  // Until then they were too new to be judged.
  std::this_thread::sleep_for(BodyBudget::kJudgedAfter + 100ms);

  // A body of the same size sent at once is read whole: the stalled body
  // furthest from done gives way to it, answered as one cut by its pace.
  auto fast = client();
  fast.write(post_size(kMiB) + std::string(kMiB, 'f'));
  EXPECT_EQ(fast.answer(), (std::pair<unsigned, std::string>{200, std::to_string(kMiB)}));
  EXPECT_EQ(stalled[0]->answer().first, 408u);
  EXPECT_FALSE(stalled[1]->answer_arrived());
  // The others are cut by their pace as before, and every share comes back.
  EXPECT_EQ(stalled[1]->answer().first, 408u);
  EXPECT_EQ(stalled[2]->answer().first, 408u);
  EXPECT_EQ(held_becomes(0), 0u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ListenerBodyBudgetTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// The same listener with a small budget for unfinished heads and a short
// time for a head to complete, over plain TCP.
class ListenerHeadsTest : public ListenerTest {
 protected:
  static constexpr std::size_t kHeadBudget = 128 << 10;
  static constexpr auto kHeadTime = 1000ms;

  ListenerLimits limits() const override {
    ListenerLimits limits = ListenerTest::limits();
    limits.head_budget = kHeadBudget;
    limits.head_timeout = kHeadTime;
    return limits;
  }
};

TEST_P(ListenerHeadsTest, UnfinishedHeadsBeyondTheBudgetAreCutEarliestFirst) {
  constexpr std::size_t kHead = 20000, kClients = 10;
  std::vector<std::unique_ptr<Client>> heads;
  for (std::size_t i = 0; i < kClients; ++i) {
    auto c = std::make_unique<Client>(port_, false);
    c->write("GET /size HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(kHead, 'p'));  // never ends
    heads.push_back(std::move(c));
    std::this_thread::sleep_for(100ms);  // so they begin in this order
  }
  std::size_t open = 0;
  for (auto& c : heads) open += c->closed_within(0ms) ? 0 : 1;
  EXPECT_TRUE(heads.front()->closed_within(0ms));
  EXPECT_FALSE(heads.back()->closed_within(0ms));
  EXPECT_LE(open, kHeadBudget / kHead);
  EXPECT_GE(open, 1u);
}

TEST_P(ListenerHeadsTest, AHeadMustBeCompleteSoonAfterItsFirstBytes) {
  Client silent(port_, false);
  Client trickling(port_, false);
  trickling.write("GET /size HTTP/1.1\r\n");
  const auto began = Clock::now();
  bool cut = false;
  for (int i = 0; i < 50 && !cut; ++i) {  // a header line every 100 ms, for 5 s at most
    std::this_thread::sleep_for(100ms);
    cut = trickling.closed_within(0ms);
    try {
      if (!cut) trickling.write("X-Slow: " + std::to_string(i) + "\r\n");
    } catch (const boost::system::system_error&) {
      cut = true;  // closed since the look
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_GE(Clock::now() - began, kHeadTime - 100ms);
  // Waiting without sending anything is no head: only the idle limit ends that.
  EXPECT_FALSE(silent.closed_within(100ms));
}

INSTANTIATE_TEST_SUITE_P(Plain, ListenerHeadsTest, ::testing::Values(false), [](const auto&) { return "Plain"; });

// The same listener with a cap of `kCap` connections whose other limits are
// far longer than a test, over plain TCP and TLS: only a newcomer ends a
// connection that lingers or reads a body.
class ListenerGivingWayTest : public ListenerTest {
 protected:
  static constexpr std::size_t kCap = 3;
  static constexpr std::uint64_t kRate = 16 << 10;

  ListenerLimits limits() const override {
    ListenerLimits limits;
    limits.io_timeout = 60s;
    limits.linger = 60s;
    limits.body_grace = 60s;
    limits.body_min_rate = kRate;
    limits.max_connections = kCap;
    return limits;
  }
  std::unique_ptr<Client> connect(std::string_view bytes) {
    auto c = std::make_unique<Client>(port_, tls());
    c->write(bytes);
    return c;
  }
  // A new connection's GET /health, answered.
  std::unique_ptr<Client> probe(const std::string& what) {
    auto c = connect("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
    auto [status, body] = c->answer();
    EXPECT_EQ(status, 200u) << what << ": " << body;
    std::this_thread::sleep_for(50ms);  // until it waits for its next request
    return c;
  }
};

TEST_P(ListenerGivingWayTest, ConnectionsThatLingerGiveWayToNewOnesLongestLingeringFirst) {
  const std::pair<std::string, unsigned> lingering[kCap] = {
      {"GET /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: x\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(70000, 'x') + "\r\n\r\n", 431},
      // Answered without its body being read.
      {"POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'b'), 405},
  };
  std::vector<std::unique_ptr<Client>> refused;
  for (const auto& [bytes, status] : lingering) {
    refused.push_back(connect(bytes));
    EXPECT_EQ(refused.back()->answer().first, status) << status;
    std::this_thread::sleep_for(50ms);  // so they linger in this order
  }
  // Each newcomer takes the place of the one that has lingered longest, even
  // before one that waits for a request (the first newcomer, by then).
  std::vector<std::unique_ptr<Client>> newcomers;
  for (std::size_t i = 0; i + 1 < kCap; ++i) newcomers.push_back(probe("newcomer " + std::to_string(i)));
  EXPECT_TRUE(refused[0]->closed_to_writes());
  EXPECT_TRUE(refused[1]->closed_to_writes());
  EXPECT_FALSE(refused[2]->closed_to_writes());
  EXPECT_FALSE(newcomers[0]->closed_within(100ms));
}

TEST_P(ListenerGivingWayTest, AConnectionThatDoesNotReadItsAnswerGivesWayAfterAnIdleOneLongestWritingFirst) {
  // Two clients that never read a 16 MiB answer, on a small receive buffer:
  // their answers stay unwritten. Then one that was served and is idle.
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<Client>(port_, tls(), 4096));
    stalled.back()->write("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
    // Its answer has begun before the next one asks, so they write in this order.
    ASSERT_TRUE(stalled.back()->head_within(5s)) << i;
  }
  auto idle = probe("the idle one");
  std::this_thread::sleep_for(ConnectionTable::kIdle + 100ms);

  // The idle one goes first, though the answers have waited longer.
  auto first = probe("the first newcomer");
  EXPECT_TRUE(idle->closed_to_writes());
  // Then the answer that has waited longest, before the newcomer who just came.
  auto second = probe("the second newcomer");
  EXPECT_TRUE(stalled[0]->closed_to_writes());
  EXPECT_FALSE(stalled[1]->closed_to_writes());
  EXPECT_FALSE(first->closed_within(100ms));
  EXPECT_FALSE(second->closed_within(100ms));
}

TEST_P(ListenerGivingWayTest, BodyReadersGiveWayToNewOnesFurthestBehindFirstAndAreAnswered408) {
  const std::string head = "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n";
  // The first is 10 s ahead of the minimum rate; the second has sent nothing
  // of its body, the third 1 KiB (60 ms of it).
  auto ahead = connect(head + std::string(10 * kRate, 'a'));
  std::this_thread::sleep_for(100ms);
  auto nothing = connect(head);
  std::this_thread::sleep_for(100ms);
  auto little = connect(head + std::string(1024, 'l'));
  std::this_thread::sleep_for(200ms);

  auto first = probe("the first newcomer");
  auto [status, body] = nothing->answer();
  EXPECT_EQ(status, 408u) << body;
  EXPECT_TRUE(nothing->closed_within(5s));
  // Behind the minimum rate, the third goes before a connection that waits
  // for a request; the one ahead stays.
  std::this_thread::sleep_for(300ms);
  auto second = probe("the second newcomer");
  auto [little_status, little_body] = little->answer();
  EXPECT_EQ(little_status, 408u) << little_body;
  EXPECT_FALSE(first->closed_within(100ms));
  EXPECT_FALSE(ahead->closed_within(100ms));
}

// The same listener with a short grace and a minimum rate far above what its
// clients send, so that bodies arriving in tiny pieces, one every fraction of
// a millisecond, fall behind it: their bound passes while a read is under way.
class ListenerBusyBodyTest : public ListenerTest {
 protected:
  static constexpr auto kGrace = 300ms;

  ListenerLimits limits() const override {
    ListenerLimits limits = ListenerTest::limits();
    limits.body_grace = kGrace;
    limits.body_min_rate = 1 << 20;
    return limits;
  }
};

TEST_P(ListenerBusyBodyTest, BodiesBehindTheirPaceAreCutThoughTheirBytesNeverStop) {
  constexpr int kClients = 16;
  constexpr auto kSending = 5s;  // far past every body's bound
  std::vector<std::optional<std::pair<unsigned, Clock::duration>>> seen(kClients);
  std::vector<std::thread> senders;
  for (int i = 0; i < kClients; ++i) {
    senders.emplace_back([&, i] {
      auto c = client();
      c.no_delay();
      c.write("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n");
      const auto began = Clock::now();
      try {
        for (int n = 0; Clock::now() - began < kSending; ++n) {
          c.write("b");
          std::this_thread::sleep_for(200us);
          if (n % 16 == 0 && c.answer_arrived()) break;
        }
      } catch (const boost::system::system_error&) {
        // Closed while sending: its answer, if any, is still to be read.
      }
      const auto took = Clock::now() - began;
      if (!c.answer_arrived()) return;  // still reading the body: no answer
      seen[i] = {c.answer().first, took};
    });
  }
  for (auto& t : senders) t.join();
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(seen[i]) << "client " << i << " sent for " << kSending.count() << " s and had no answer";
    EXPECT_EQ(seen[i]->first, 408u) << i;
    EXPECT_LT(seen[i]->second, kGrace + 3s) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ListenerBusyBodyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// The same listener whose bodies' bytes earn time at most `kAhead` past
// their arrival: the pace is judged on the last second or so.
class ListenerBodyAheadTest : public ListenerTest {
 protected:
  static constexpr auto kAhead = 1000ms;

  ListenerLimits limits() const override {
    ListenerLimits limits = ListenerTest::limits();
    limits.body_ahead = kAhead;
    // Pieces come every 100 ms: what is judged here is their pace alone, even
    // when a loaded machine holds one back for a second or more.
    limits.io_timeout = 10s;
    return limits;
  }
};

TEST_P(ListenerBodyAheadTest, WhatArrivedRecentlyJudgesABodyNotABurstBeforeIt) {
  struct Case {
    const char* name;
    std::size_t burst;  // sent with the head
    std::size_t piece;  // then sent every 100 ms
    int pieces;
    bool whole;  // read whole and answered 200, else answered 408
  };
  // 10 000 bytes are 100 s at the minimum rate. Pieces of 1 byte (10 a
  // second) are a tenth of it; pieces of 20 bytes twice it, for 4 s.
  const Case cases[] = {
      {"steady", 0, 20, 40, true},
      {"burst, then steady", 10000, 20, 40, true},
      {"burst, then trickle", 10000, 1, 80, false},
  };
  // The trickle's bytes earn at most kAhead past the burst, and a tenth of
  // their own time after it.
  constexpr int kTrickle = 10;
  constexpr auto kTime = (kAhead + kBodyGrace) * static_cast<int>(kBodyRate) / (static_cast<int>(kBodyRate) - kTrickle);
  for (const Case& k : cases) {
    auto c = client();
    const std::size_t length = k.whole ? k.burst + k.piece * k.pieces : 1000000;
    c.write("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
            std::string(k.burst, 'b'));
    const auto began = Clock::now();
    bool answered = false;
    for (int i = 0; i < k.pieces && !answered; ++i) {
      std::this_thread::sleep_for(100ms);
      answered = c.answer_arrived();
      if (!answered) c.write(std::string(k.piece, 'p'));
    }
    const auto took = Clock::now() - began;
    if (k.whole) {
      auto [status, body] = c.answer();
      EXPECT_EQ(status, 200u) << k.name << ": " << body;
      EXPECT_EQ(body, std::to_string(length)) << k.name;
      EXPECT_GT(took, 3 * kAhead) << k.name;  // far longer than a burst may earn
      continue;
    }
    ASSERT_TRUE(answered) << k.name << ": no answer while the body trickled for 8 s after its burst";
    auto [status, body] = c.answer();
    EXPECT_EQ(status, 408u) << k.name << ": " << body;
    EXPECT_GE(took, kAhead + kBodyGrace - 100ms) << k.name;  // the burst earned its time, no more
    EXPECT_LT(took, kTime + 2s) << k.name;
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ListenerBodyAheadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// The same with room for two connections: a newcomer takes the place of the
// body reader furthest behind its recent pace.
class ListenerBodyAheadCapTest : public ListenerBodyAheadTest {
 protected:
  ListenerLimits limits() const override {
    ListenerLimits limits = ListenerBodyAheadTest::limits();
    limits.max_connections = 2;
    return limits;
  }
};

TEST_P(ListenerBodyAheadCapTest, ABodyBehindAfterItsBurstGivesWayBeforeOneThatKeepsItsPace) {
  // The burst earns kAhead; its trickle, 10 bytes a second, falls behind
  // 1.1 s after it and is cut at 2.2 s. The steady body sends twice the
  // minimum rate for 4 s. Were the burst to earn its whole 100 s, the steady
  // body would be the one furthest behind when the newcomer comes.
  constexpr int kTicks = 40, kNewcomerAt = 16;  // ticks of 100 ms
  constexpr std::size_t kPiece = 20;
  auto burst = client();
  burst.write("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n" + std::string(10000, 'b'));
  auto steady = client();
  steady.write("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kPiece * kTicks) + "\r\n\r\n");
  int tick = 0;
  for (; tick < kNewcomerAt; ++tick) {
    std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(burst.answer_arrived()) << "the burst was answered before the newcomer came, at tick " << tick;
    burst.write("b");
    steady.write(std::string(kPiece, 's'));
  }
  auto newcomer = client();
  newcomer.write("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(newcomer.answer().first, 200u);
  auto [burst_status, burst_body] = burst.answer();
  EXPECT_EQ(burst_status, 408u) << burst_body;
  for (; tick < kTicks && !steady.answer_arrived(); ++tick) {
    std::this_thread::sleep_for(100ms);
    steady.write(std::string(kPiece, 's'));
  }
  auto [status, body] = steady.answer();
  EXPECT_EQ(status, 200u) << body;
  EXPECT_EQ(body, std::to_string(kPiece * kTicks));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ListenerBodyAheadCapTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ListenerGivingWayTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// What a client that begins a handshake and then stalls sends: one ClientHello.
std::string client_hello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// The TLS listener with room for four handshakes at once, each of which must
// be over 3 s after the client's first bytes.
class ListenerHandshakeTest : public ListenerTest {
 protected:
  static constexpr std::size_t kHandshakes = 4;
  static constexpr auto kHandshakeTime = 3000ms;

  ListenerLimits limits() const override {
    ListenerLimits limits = ListenerTest::limits();
    limits.io_timeout = 30s;
    limits.handshakes_at_once = kHandshakes;
    limits.handshake_timeout = kHandshakeTime;
    return limits;
  }
};

TEST_P(ListenerHandshakeTest, HandshakesThatStallGiveWayOldestFirstAndEndSoonWhileAFreshOneCompletes) {
  // Twelve clients send a ClientHello each and nothing more: the eight that
  // began first give way to those after them, in turn.
  const std::string hello = client_hello();
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 12; ++i) {
    stalled.push_back(std::make_unique<Client>(port_, false));
    stalled.back()->write(hello);
    std::this_thread::sleep_for(20ms);  // so they begin in this order
  }
  for (std::size_t i = 0; i + kHandshakes < stalled.size(); ++i)
    EXPECT_TRUE(stalled[i]->closed_within(1s)) << i;
  for (std::size_t i = stalled.size() - kHandshakes; i < stalled.size(); ++i)
    EXPECT_FALSE(stalled[i]->closed_within(10ms)) << i;

  // A fresh client's handshake pushes out the oldest stalled one and completes at once.
  const auto began = Clock::now();
  auto fresh = client();
  fresh.write("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(fresh.answer(), (std::pair<unsigned, std::string>{200, "healthy"}));
  EXPECT_LT(Clock::now() - began, 1s);
  EXPECT_TRUE(stalled[stalled.size() - kHandshakes]->closed_within(1s));

  // The rest end once their handshake's time has passed; the fresh one is served on.
  for (std::size_t i = stalled.size() - kHandshakes + 1; i < stalled.size(); ++i)
    EXPECT_TRUE(stalled[i]->closed_within(kHandshakeTime + 1s)) << i;
  fresh.write("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(fresh.answer().first, 200u);
}

INSTANTIATE_TEST_SUITE_P(Tls, ListenerHandshakeTest, ::testing::Values(true), [](const auto&) { return "Tls"; });

}  // namespace
}  // namespace relay::server
