// The listener on the process's workers: connections are spread over them,
// and every step of every request on one connection runs on its worker.
#include <set>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime.hpp"
#include "server/listener.hpp"
#include "support/relay_server.hpp"

namespace relay::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string thread_name() { return fmt::format("{}", std::hash<std::thread::id>{}(std::this_thread::get_id())); }

// Answers with the thread it started on and the one it ended on, a wait between.
http::Handler thread_router() {
  http::Router r;
  r.get("/thread", [](http::Request) -> asio::awaitable<http::Response> {
    std::string before = thread_name();
    asio::steady_timer pause(co_await asio::this_coro::executor, 2ms);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    http::Response res;
    res.body = before + " " + thread_name();
    co_return res;
  });
  return r.build();
}

// Sends one keep-alive GET and gives the body (empty when no answer came).
std::string get_thread(tcp::socket& socket) {
  asio::write(socket, asio::buffer(std::string_view("GET /thread HTTP/1.1\r\nHost: t\r\n\r\n")));
  std::string got;
  char buf[1024];
  for (;;) {
    auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto at = got.find("Content-Length: ");
      if (at == std::string::npos) return "";
      std::size_t length = std::stoul(got.substr(at + 16));
      if (got.size() >= end + 4 + length) return got.substr(end + 4, length);
    }
    boost::system::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec) return "";
    got.append(buf, n);
  }
}

TEST(ListenerWorkers, ConnectionsSpreadOverTheWorkersAndEachStaysOnItsOwn) {
  constexpr unsigned kWorkers = 3;
  runtime::Workers workers(kWorkers);
  const std::uint16_t port = testing::free_port();
  tcp::endpoint address(asio::ip::make_address("127.0.0.1"), port);
  asio::co_spawn(workers.first(), serve_plain(address, thread_router()), [](std::exception_ptr, Status) {});

  asio::io_context client_io;
  std::vector<tcp::socket> connections;
  for (unsigned i = 0; i < kWorkers; ++i) {
    tcp::socket socket(client_io);
    boost::system::error_code ec;
    for (int attempt = 0; attempt < 500; ++attempt) {
      socket = tcp::socket(client_io);
      socket.connect(address, ec);
      if (!ec) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(ec) << ec.message();
    connections.push_back(std::move(socket));
  }

  std::set<std::string> threads;
  for (auto& socket : connections) {
    std::string first;
    for (int request = 0; request < 3; ++request) {
      std::string body = get_thread(socket);
      auto space = body.find(' ');
      ASSERT_NE(space, std::string::npos) << body;
      std::string started = body.substr(0, space);
      EXPECT_EQ(started, body.substr(space + 1)) << "a request moved to another thread";
      if (request == 0) first = started;
      EXPECT_EQ(started, first) << "a connection's requests ran on different threads";
    }
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), kWorkers) << "the connections were not spread over the workers";
  EXPECT_EQ(threads.count(thread_name()), 0u);
  workers.stop();
}

}  // namespace
}  // namespace relay::server
