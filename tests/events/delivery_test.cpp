// Delivery of relay events to sinks over HTTP, against a recording sink on loopback.
#include "events/delivery.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "events/numbered_event.hpp"
#include "support/peer_process.hpp"

namespace relay::events {
namespace {

using namespace std::chrono_literals;

util::Url url(const std::string& text) { return *util::parse_url(text); }

// A recording sink process and the port it listens on.
struct Sink {
  explicit Sink(std::vector<std::string> extra = {}) : process(argv(std::move(extra))) {
    auto line = process.read_line(10s);
    if (!line) throw std::runtime_error("event sink did not start");
    port = std::stoi(*line);
  }
  static std::vector<std::string> argv(std::vector<std::string> extra) {
    std::vector<std::string> a{"/usr/bin/python3", testing::peer_script("event_sink.py")};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The requests recorded within `window`, parsed.
  std::vector<nlohmann::json> posts(std::chrono::milliseconds window) {
    std::vector<nlohmann::json> out;
    for (auto& line : process.read_lines_for(window)) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  testing::PeerProcess process;
  int port = 0;
};

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  void start(DeliveryOptions options = {}) { start_dispatcher(registry, bus, io.get_executor(), options); }
  void publish(std::uint64_t from, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) bus.publish(numbered_event(from + i));
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::atomic<std::int64_t> clock_offset_ms{0};
  SinkRegistry registry{[this] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(clock_offset_ms.load()); }};
  RelayEventBus bus;
};

TEST_F(DeliveryTest, BatchesArriveInOrderWithTheBearerToken) {
  Sink sink;
  start();
  registry.register_sink("s", url(sink.base() + "/hook?x=1"), "tok en", 60);
  publish(0, 450);
  auto posts = sink.posts(2s);
  ASSERT_EQ(posts.size(), 3u);
  std::vector<std::size_t> sizes;
  std::uint64_t expected = 0;
  for (auto& p : posts) {
    sizes.push_back(p["count"]);
    EXPECT_EQ(p["authorization"], "Bearer tok en");
    EXPECT_EQ(p["content_type"], "application/json");
    EXPECT_EQ(p["path"], "/hook?x=1");
    for (auto& e : p["events"]) {
      EXPECT_EQ(e["type"], "acp");
      EXPECT_EQ(e["envelope"]["seq"], expected++);
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
}

TEST_F(DeliveryTest, ABatchCarriesNoHeaderButTheTokenTheContentTypeAndWhatHttpNeeds) {
  Sink sink;
  start();
  registry.register_sink("s", url(sink.base() + "/hook"), "tok", 60);
  publish(0, 1);
  auto posts = sink.posts(1s);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["header_names"],
            nlohmann::json::array({"authorization", "content-length", "content-type", "host"}));
}

TEST_F(DeliveryTest, EventsWithinTheGatheringWindowShareABatch) {
  Sink sink;
  start();
  registry.register_sink("s", url(sink.base()), "t", 60);
  publish(0, 1);
  std::this_thread::sleep_for(20ms);
  publish(1, 1);
  auto first = sink.posts(1500ms);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["count"], 2);
  std::this_thread::sleep_for(200ms);
  publish(2, 1);  // after the window: a batch of its own
  auto second = sink.posts(1500ms);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["count"], 1);
}

TEST_F(DeliveryTest, UnauthorizedSinkIsRemovedOthersStay) {
  Sink refusing({"--status", "401"});
  Sink failing({"--status", "500"});
  start();
  registry.register_sink("refusing", url(refusing.base()), "t", 60);
  registry.register_sink("failing", url(failing.base()), "t", 60);
  publish(0, 1);
  EXPECT_EQ(refusing.posts(1500ms).size(), 1u);
  EXPECT_EQ(failing.posts(200ms).size(), 1u);
  for (int i = 0; i < 50 && registry.find("refusing"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(registry.find("refusing"));
  EXPECT_TRUE(registry.find("failing"));
  publish(1, 1);
  EXPECT_EQ(refusing.posts(800ms).size(), 0u);
  EXPECT_EQ(failing.posts(800ms).size(), 1u);
}

TEST_F(DeliveryTest, HangingSinkDoesNotHoldBackAHealthyOne) {
  Sink hanging({"--hang"});
  Sink healthy;
  start(DeliveryOptions{.request_timeout = 2000ms});
  registry.register_sink("hang", url(hanging.base()), "t", 60);
  registry.register_sink("ok", url(healthy.base()), "t", 60);
  publish(0, 1);
  EXPECT_EQ(healthy.posts(1000ms).size(), 1u);
  publish(1, 1);
  EXPECT_EQ(healthy.posts(1000ms).size(), 1u);  // while the hanging sink still holds its first batch
  EXPECT_EQ(hanging.posts(100ms).size(), 1u);
}

TEST_F(DeliveryTest, ReplacementUsesOnlyTheNewToken) {
  Sink sink;
  start();
  EXPECT_EQ(registry.register_sink("s", url(sink.base()), "old", 60), Registration::created);
  EXPECT_EQ(registry.register_sink("s", url(sink.base()), "old", 120), Registration::renewed);
  EXPECT_EQ(registry.register_sink("s", url(sink.base()), "new", 60), Registration::replaced);
  publish(0, 3);
  auto posts = sink.posts(1500ms);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["authorization"], "Bearer new");
  EXPECT_EQ(posts[0]["count"], 3);
}

TEST_F(DeliveryTest, IdleWorkerFindsAnExpiredLease) {
  Sink sink;
  start(DeliveryOptions{.idle_wait = 100ms});
  registry.register_sink("s", url(sink.base()), "t", 60);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(registry.find("s"));  // idle checks pass while the lease runs
  clock_offset_ms = 61000;
  for (int i = 0; i < 50 && registry.find("s"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(registry.find("s"));
  publish(0, 1);
  EXPECT_EQ(sink.posts(500ms).size(), 0u);
}

}  // namespace
}  // namespace relay::events
