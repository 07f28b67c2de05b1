// The real `serve` at the limit of its descriptors, below its cap: idle
// connections hold all it may open. A new client is still answered at once,
// in the place of the connection that has waited longest, and once the limit
// is raised again everything answers as before.
#include <sys/resource.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "support/relay_server.hpp"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHealth = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A connection answered one GET /health, kept alive.
std::unique_ptr<RawClient> served(std::uint16_t port) {
  auto c = std::make_unique<RawClient>(port);
  if (!c->connected() || !c->send(kHealth) || !c->read_until("\"0.1.0\"}", Clock::now() + 5s)) return nullptr;
  return c;
}

// Sets the soft limit on open descriptors of the running process `pid`.
bool limit_descriptors(pid_t pid, rlim_t soft) {
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
  limit.rlim_cur = soft;
  return ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

TEST(ServeDescriptors, AtItsDescriptorLimitAnIdleConnectionGivesWayAndANewClientIsAnsweredAtOnce) {
  auto started = RelayServer::start();
  ASSERT_TRUE(started) << started.error().message();
  auto& server = **started;
  const pid_t pid = server.process().pid();

  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(served(server.port()));
    ASSERT_TRUE(idle.back()) << i;
    std::this_thread::sleep_for(10ms);  // so they wait in this order
  }
  // Everything it has open now is all it may hold.
  const auto open = open_descriptors(pid);
  ASSERT_TRUE(open);
  ASSERT_TRUE(limit_descriptors(pid, *open));

  for (int i = 0; i < 3; ++i) {
    const auto began = Clock::now();
    auto health = http_call(server.port(), HttpCall{.target = "/health"});
    ASSERT_TRUE(health) << health.error().report();
    EXPECT_EQ(health->status, 200u) << i;
    EXPECT_LT(Clock::now() - began, 1s) << i;
  }
  // The one that waited longest gave way (a newcomer after the first may
  // find the descriptor its predecessor gave back); one that came later is served on.
  EXPECT_TRUE(idle[0]->closed_by_relay());
  EXPECT_FALSE(idle[3]->closed_by_relay());
  EXPECT_TRUE(idle.back()->send(kHealth));
  EXPECT_TRUE(idle.back()->read_until("\"0.1.0\"}", Clock::now() + 5s));

  ASSERT_TRUE(limit_descriptors(pid, 1024));
  auto health = http_call(server.port(), HttpCall{.target = "/health"});
  ASSERT_TRUE(health) << health.error().report();
  EXPECT_EQ(health->status, 200u);
  EXPECT_FALSE(idle[4]->closed_by_relay());
  EXPECT_FALSE(idle.back()->closed_by_relay());
}

}  // namespace
}  // namespace relay::testing
