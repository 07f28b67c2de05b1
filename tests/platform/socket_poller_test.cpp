// Readiness of real sockets (connected pairs on this machine) through the poller.
#include "platform/socket_poller.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace relay::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ready = SocketPoller::Ready;

// Two connected stream sockets, closed at the end of the test.
struct Pair {
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    ours = fds[0];
    peer = fds[1];
  }
  ~Pair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
  void send(const char* text) const { ASSERT_GT(::write(peer, text, std::strlen(text)), 0); }
  int ours = -1, peer = -1;
};

SocketPoller make_poller() {
  auto made = SocketPoller::make();
  if (!made) throw std::runtime_error(made.error().joined());
  return std::move(*made);
}

// What one wait of at most `timeout` reports, with room for `room`.
std::vector<Ready> wait_once(SocketPoller& poller, std::chrono::milliseconds timeout, std::size_t room = 8) {
  std::vector<Ready> out(room);
  out.resize(poller.wait(out, timeout));
  return out;
}

TEST(SocketPoller, ReportsASocketForAsLongAsItHasSomethingToRead) {
  auto poller = make_poller();
  Pair pair;
  ASSERT_TRUE(poller.watch(pair.ours, true, false));
  EXPECT_TRUE(wait_once(poller, 0ms).empty());
  pair.send("abc");
  for (int turn = 0; turn < 2; ++turn) {  // not drained: ready again at the next wait
    auto ready = wait_once(poller, 1000ms);
    ASSERT_EQ(ready.size(), 1u) << "turn " << turn;
    EXPECT_EQ(ready[0].socket, pair.ours);
    EXPECT_TRUE(ready[0].readable);
    EXPECT_FALSE(ready[0].writable);
    EXPECT_FALSE(ready[0].failed);
  }
  char bytes[8];
  ASSERT_EQ(::read(pair.ours, bytes, sizeof bytes), 3);
  EXPECT_TRUE(wait_once(poller, 0ms).empty());
}

TEST(SocketPoller, WatchesForWhatIsAskedAndForgetsWhenTold) {
  auto poller = make_poller();
  Pair pair;
  ASSERT_TRUE(poller.watch(pair.ours, false, true));
  auto ready = wait_once(poller, 1000ms);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_TRUE(ready[0].writable);
  EXPECT_FALSE(ready[0].readable);
  ASSERT_TRUE(poller.watch(pair.ours, true, false));  // in place of writing
  EXPECT_TRUE(wait_once(poller, 0ms).empty());
  pair.send("x");
  EXPECT_EQ(wait_once(poller, 1000ms).size(), 1u);
  poller.forget(pair.ours);
  EXPECT_TRUE(wait_once(poller, 0ms).empty());
  poller.forget(pair.ours);  // twice, or never watched: nothing happens
  Pair other;
  poller.forget(other.ours);
}

TEST(SocketPoller, APeerThatIsGoneIsReportedEvenWhenNothingIsAsked) {
  auto poller = make_poller();
  Pair pair;
  ASSERT_TRUE(poller.watch(pair.ours, false, false));
  EXPECT_TRUE(wait_once(poller, 0ms).empty());
  ::close(std::exchange(pair.peer, -1));
  auto ready = wait_once(poller, 1000ms);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].socket, pair.ours);
  EXPECT_TRUE(ready[0].readable || ready[0].failed);
}

TEST(SocketPoller, SocketsBeyondTheRoomOfOneWaitComeAtTheNext) {
  auto poller = make_poller();
  std::array<Pair, 5> pairs;
  for (auto& p : pairs) {
    ASSERT_TRUE(poller.watch(p.ours, true, false));
    p.send("x");
  }
  std::set<int> seen;
  std::vector<std::size_t> sizes;
  for (int turn = 0; turn < 3; ++turn) {
    auto ready = wait_once(poller, 1000ms, 2);
    sizes.push_back(ready.size());
    for (const auto& r : ready) {
      seen.insert(r.socket);
      poller.forget(r.socket);  // as a reader that drained it would
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(seen.size(), pairs.size());
}

TEST(SocketPoller, AWakeFromAnotherThreadEndsTheWaitAndIsKeptForTheNextOne) {
  auto poller = make_poller();
  Pair pair;
  ASSERT_TRUE(poller.watch(pair.ours, true, false));
  const auto started = Clock::now();
  auto waited = std::async(std::launch::async, [&poller] { return wait_once(poller, 30000ms).size(); });
  std::this_thread::sleep_for(50ms);
  poller.wake();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waited.get(), 0u);  // the wake-up is not a socket
  EXPECT_LT(Clock::now() - started, 10s);
  poller.wake();  // before the wait: that wait ends at once
  const auto again = Clock::now();
  EXPECT_TRUE(wait_once(poller, 30000ms).empty());
  EXPECT_LT(Clock::now() - again, 10s);
}

}  // namespace
}  // namespace relay::platform
