// The listener with short limits, in-process, over plain TCP and TLS: the
// socket limit is a limit on silence, and a client that leaves cancels its
// handler.
#include "server/listener.hpp"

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
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the waiting handlers saw.
struct Seen {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> cancelled{false};
};

asio::awaitable<http::Response> wait_handler(Seen& seen, bool shielded, std::chrono::milliseconds work) {
  if (shielded) co_await http::keep_running_when_caller_leaves();
  seen.started = true;
  asio::steady_timer timer(co_await asio::this_coro::executor, work);
  auto [ec] = co_await timer.async_wait(kTuple);
  if (ec) {
    seen.cancelled = true;
    co_return http::Response::empty(500);
  }
  seen.finished = true;
  co_return http::Response::empty(204);
}

http::Handler test_router(Seen& waiting, Seen& shielded) {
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
  r.get("/shielded", [&](http::Request) { return wait_handler(shielded, true, 500ms); });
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
      if (n == 0) return {0, "no answer"};
      pending_.append(buf.data(), n);
    }
  }
  void close() { socket_.close(); }

 private:
  asio::io_context io_;
  asio::ssl::context ctx_{asio::ssl::context::tls_client};
  tcp::socket socket_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  std::string pending_;
};

bool wait_for(const std::atomic<bool>& flag, std::chrono::milliseconds limit = 10s) {
  const auto until = Clock::now() + limit;
  while (!flag && Clock::now() < until) std::this_thread::sleep_for(5ms);
  return flag;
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

  void SetUp() override {
    port_ = testing::free_port();
    ListenerLimits limits;
    limits.io_timeout = kLimit;
    limits.linger = 1s;
    tcp::endpoint address(asio::ip::make_address("127.0.0.1"), port_);
    auto router = test_router(waiting_, shielded_);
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
  Seen waiting_, shielded_;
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

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ListenerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace relay::server
