// Link sessions start on every worker in turn; their name lookups must not
// leave a lookup thread behind on each worker they ran on.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "dynamic_connector/websocket.hpp"
#include "runtime.hpp"

namespace relay::dynamic_connector {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

// A loopback port that refuses connections: bound, never listening, closed.
std::uint16_t refusing_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

TEST(WebSocketResolve, ConnectionsFromEveryWorkerAddOneLookupThreadAtMost) {
  runtime::Workers workers(4);
  const WebSocketTarget target{"localhost", refusing_port(), false, "/relay"};
  auto connect_on = [&](const asio::any_io_executor& worker) {
    std::promise<bool> done;
    asio::co_spawn(worker, WebSocket::connect(target, std::chrono::steady_clock::now() + 5s),
                   [&](std::exception_ptr, Result<std::unique_ptr<WebSocket>> r) { done.set_value(r.has_value()); });
    return done.get_future().get();
  };
  EXPECT_FALSE(connect_on(runtime::workers()[0]));  // refused, after its name was looked up
  const std::size_t after_first = thread_count();
  for (int round = 0; round < 2; ++round)
    for (const auto& worker : runtime::workers()) EXPECT_FALSE(connect_on(worker));
  EXPECT_EQ(thread_count(), after_first);
}

}  // namespace
}  // namespace relay::dynamic_connector
