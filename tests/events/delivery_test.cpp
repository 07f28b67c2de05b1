// Delivery of relay events to sinks over HTTP, against a recording sink on
// loopback; the sinks belong to key bindings of a real state database.
#include "events/delivery.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "auth/key_store.hpp"
#include "db/connection.hpp"
#include "events/numbered_event.hpp"
#include "logging.hpp"
#include "support/keys.hpp"
#include "support/peer_process.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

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
  // The sequence numbers of the events received until there are `n`, or `limit` passes.
  std::vector<std::uint64_t> seqs_until(std::size_t n, std::chrono::milliseconds limit) {
    std::vector<std::uint64_t> out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      auto line = process.read_line(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!line) break;
      const auto post = nlohmann::json::parse(*line);
      for (const auto& e : post.at("events")) out.push_back(e.at("envelope").at("seq").get<std::uint64_t>());
    }
    return out;
  }
  testing::PeerProcess process;
  int port = 0;
};

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    auto opened = testing::run_sync(auth::KeyStore::open(db_path()));
    ASSERT_TRUE(opened) << opened.error().report();
    store.emplace(std::move(*opened));
    binding = bind("sinks");
    // As the server's state installs it.
    registry.set_binding_check([keys = *store](std::string id) { return keys.is_binding_active(std::move(id)); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  std::filesystem::path db_path() const { return dir / "state.db"; }
  // A new key binding in the database: its id.
  std::string bind(std::string name) {
    auto created = testing::run_sync(store->create_key_binding(std::move(name), testing::new_public_key()));
    EXPECT_TRUE(created);
    return created ? created->binding.id : std::string();
  }
  void start(DeliveryOptions options = {}) { start_dispatcher(registry, bus, io.get_executor(), options); }
  void publish(std::uint64_t from, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) bus.publish(numbered_event(from + i));
  }

  testing::TempDir dir;
  std::optional<auth::KeyStore> store;
  std::string binding;  // the binding the sinks belong to unless a test says otherwise
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::atomic<std::int64_t> clock_offset_ms{0};
  static constexpr std::uint64_t kBudget = 1 << 20;
  std::shared_ptr<SinkBudget> budget = std::make_shared<SinkBudget>(kBudget);
  SinkRegistry registry{
      [this] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(clock_offset_ms.load()); }, budget};
  RelayEventBus bus;
};

TEST_F(DeliveryTest, BatchesArriveInOrderWithTheBearerToken) {
  Sink sink;
  start();
  registry.register_sink("s", url(sink.base() + "/hook?x=1"), "tok en", 60, binding);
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
  registry.register_sink("s", url(sink.base() + "/hook"), "tok", 60, binding);
  publish(0, 1);
  auto posts = sink.posts(1s);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["header_names"],
            nlohmann::json::array({"authorization", "content-length", "content-type", "host"}));
}

TEST_F(DeliveryTest, EventsWithinTheGatheringWindowShareABatch) {
  Sink sink;
  start();
  registry.register_sink("s", url(sink.base()), "t", 60, binding);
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
  registry.register_sink("refusing", url(refusing.base()), "t", 60, binding);
  registry.register_sink("failing", url(failing.base()), "t", 60, binding);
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
  registry.register_sink("hang", url(hanging.base()), "t", 60, binding);
  registry.register_sink("ok", url(healthy.base()), "t", 60, binding);
  publish(0, 1);
  EXPECT_EQ(healthy.posts(1000ms).size(), 1u);
  publish(1, 1);
  EXPECT_EQ(healthy.posts(1000ms).size(), 1u);  // while the hanging sink still holds its first batch
  EXPECT_EQ(hanging.posts(100ms).size(), 1u);
}

TEST_F(DeliveryTest, ReplacementUsesOnlyTheNewToken) {
  Sink sink;
  start();
  EXPECT_EQ(registry.register_sink("s", url(sink.base()), "old", 60, binding), Registration::created);
  EXPECT_EQ(registry.register_sink("s", url(sink.base()), "old", 120, binding), Registration::renewed);
  EXPECT_EQ(registry.register_sink("s", url(sink.base()), "new", 60, binding), Registration::replaced);
  publish(0, 3);
  auto posts = sink.posts(1500ms);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["authorization"], "Bearer new");
  EXPECT_EQ(posts[0]["count"], 3);
}

TEST_F(DeliveryTest, IdleWorkerFindsAnExpiredLease) {
  Sink sink;
  start(DeliveryOptions{.idle_wait = 100ms});
  registry.register_sink("s", url(sink.base()), "t", 60, binding);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(registry.find("s"));  // idle checks pass while the lease runs
  clock_offset_ms = 61000;
  for (int i = 0; i < 50 && registry.find("s"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(registry.find("s"));
  publish(0, 1);
  EXPECT_EQ(sink.posts(500ms).size(), 0u);
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::uint64_t> seqs(std::uint64_t from, std::uint64_t n) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(from + i);
  return out;
}

// Sinks of two keys, one of them renewed by the second key. Once the first key
// is revoked by another store on the same database (as `key revoke` does it),
// its sink gets nothing raised after that and is removed, with one warning;
// the second key's sinks get everything, in order.
TEST_F(DeliveryTest, ASinkOfARevokedKeyGetsNothingRaisedAfterTheRevocation) {
  log::init(log::Filter::at_least(log::Level::info), false);
  if (!log::enabled(log::Level::warn, "quorvane_relay::events"))
    GTEST_SKIP() << "another test installed a quieter log filter";
  const std::string other = bind("other");
  Sink revoked, kept, renewed;
  start();
  registry.register_sink("revoked", url(revoked.base()), "t", 60, binding);
  registry.register_sink("kept", url(kept.base()), "t", 60, other);
  registry.register_sink("renewed", url(renewed.base()), "t", 60, binding);
  ASSERT_EQ(registry.register_sink("renewed", url(renewed.base()), "t", 60, other), Registration::renewed);
  publish(0, 3);
  for (Sink* sink : {&revoked, &kept, &renewed}) ASSERT_EQ(sink->seqs_until(3, 5s), seqs(0, 3));

  // Nothing is on its way to any sink now.
  auto elsewhere = testing::run_sync(auth::KeyStore::open(db_path()));
  ASSERT_TRUE(elsewhere);
  ASSERT_TRUE(testing::run_sync(elsewhere->revoke_key_binding(binding)).value());
  ::testing::internal::CaptureStderr();
  publish(3, 3);
  const auto to_kept = kept.seqs_until(3, 5s);
  const auto to_renewed = renewed.seqs_until(3, 5s);
  for (int i = 0; i < 100 && registry.find("revoked"); ++i) std::this_thread::sleep_for(20ms);
  const auto to_revoked = revoked.posts(300ms);
  publish(6, 1);
  const auto later = kept.seqs_until(1, 5s);
  const std::string out = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(to_kept, seqs(3, 3));
  EXPECT_EQ(to_renewed, seqs(3, 3));
  EXPECT_EQ(later, seqs(6, 1));
  EXPECT_TRUE(to_revoked.empty()) << to_revoked.size() << " batches after the revocation";
  EXPECT_FALSE(registry.find("revoked"));
  EXPECT_TRUE(registry.find("renewed"));
  EXPECT_EQ(count(out, "the event sink's key was revoked; removing it"), 1u) << out;
  EXPECT_NE(out.find("the event sink's key was revoked; removing it sink_id=revoked binding_id=" + binding),
            std::string::npos)
      << out;
}

// While another process holds the database locked for longer than a statement
// waits (5 s), a sink's key cannot be checked: the batch is dropped with a
// warning, never sent late, and the sink stays for the next one.
TEST_F(DeliveryTest, ABatchWhoseKeyCannotBeCheckedIsDropped) {
  log::init(log::Filter::at_least(log::Level::info), false);
  if (!log::enabled(log::Level::warn, "quorvane_relay::events"))
    GTEST_SKIP() << "another test installed a quieter log filter";
  Sink sink;
  start();
  registry.register_sink("s", url(sink.base()), "t", 60, binding);
  auto locker = db::Connection::open(db_path(), 1s);
  ASSERT_TRUE(locker);
  ASSERT_TRUE(locker->exec("BEGIN EXCLUSIVE"));
  ::testing::internal::CaptureStderr();
  publish(0, 1);
  const auto while_locked = sink.posts(6500ms);
  const bool unlocked = locker->exec("ROLLBACK").has_value();
  publish(1, 1);
  const auto after = sink.seqs_until(1, 5s);
  const std::string out = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(unlocked);
  EXPECT_TRUE(while_locked.empty()) << while_locked.size() << " batches while the database was locked";
  EXPECT_EQ(after, seqs(1, 1));
  EXPECT_TRUE(registry.find("s"));
  EXPECT_NE(out.find("the event sink's key could not be checked; the batch is dropped sink_id=s error=Failed to "
                     "check key binding: database is locked"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("events=1"), std::string::npos) << out;
}

// Fifty sinks that take their connection and never read from it, and one
// that answers at once, while events of 2 KiB come at 1000 a second: the
// healthy sink gets every event, once and in order, the bus drops none before
// the sinks, and what the stalled sinks hold together stays within a budget
// of 1 MiB, far below what their queues would take (some 5 MB). Batches are
// of at most 50 events: what is in flight cannot give way, and with batches of
// 200 the stalled sinks' and the healthy one's would take most of the budget,
// leaving the healthy sink no more than a few tens of milliseconds' lag.
TEST_F(DeliveryTest, AHealthySinkGetsEveryEventWhileManySinksStall) {
  log::init(log::Filter::at_least(log::Level::info), false);
  if (!log::enabled(log::Level::warn, "quorvane_relay::events"))
    GTEST_SKIP() << "another test installed a quieter log filter";
  constexpr int kStalled = 50;
  constexpr std::uint64_t kEvents = 2000;
  Sink stalled({"--silent"});
  Sink healthy;
  start(DeliveryOptions{.max_batch = 50});
  for (int i = 0; i < kStalled; ++i)
    registry.register_sink(fmt::format("stalled-{}", i), url(fmt::format("{}/{}", stalled.base(), i)), "t", 600,
                           binding);
  registry.register_sink("healthy", url(healthy.base()), "t", 600, binding);
  ::testing::internal::CaptureStderr();
  // Read as it comes, so that the sink never waits to write what it got.
  auto received = std::async(std::launch::async, [&healthy] { return healthy.seqs_until(kEvents, 40s); });
  std::uint64_t most_held = 0, most_queued = 0;
  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < kEvents; ++i) {
    bus.publish(RelayEvent::acp("ses", fmt::format(R"({{"seq":{},"text":"{}"}})", i, std::string(2048, 'x'))));
    if (i % 8 != 7) continue;
    most_held = std::max(most_held, budget->held());
    std::this_thread::sleep_until(started + std::chrono::milliseconds(i + 1));
  }
  const auto got = received.get();
  for (const auto& info : registry.list())
    if (info.sink_id != "healthy") most_queued += info.queued;
  const std::string out = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(got, seqs(0, kEvents));
  EXPECT_EQ(out.find("relay events dropped before reaching the event sinks"), std::string::npos) << out.substr(0, 2000);
  EXPECT_EQ(out.find("event sink queue is full; event dropped sink_id=healthy "), std::string::npos);
  EXPECT_NE(out.find("event sink queue is full; event dropped sink_id=stalled-"), std::string::npos);
  EXPECT_LE(most_held, kBudget);
  EXPECT_LE(most_queued * SinkBudget::kReferenceBytes, kBudget) << most_queued << " events queued";
}

}  // namespace
}  // namespace relay::events
