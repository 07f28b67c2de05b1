#include "events/sink_registry.hpp"

#include <algorithm>
#include <numeric>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "events/numbered_event.hpp"
#include "logging.hpp"
#include "support/run_coro.hpp"

namespace relay::events {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_coro;
using Instant = std::chrono::steady_clock::time_point;

// The key binding the sinks of these tests belong to.
constexpr std::string_view kBinding = "binding-a";

util::Url url(std::string_view text) {
  auto parsed = util::parse_url(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : util::Url{};
}

// A registry on a clock the test moves, keeping every delivery it is asked to start.
struct Fixture : ::testing::Test {
  asio::io_context io;  // first: the receivers below wait on it and must go before it
  Instant now = Instant{} + 1000h;
  SinkRegistry registry{[this] { return now; }};
  std::vector<SinkDelivery> started;

  Fixture() {
    registry.set_worker_starter([this](SinkDelivery d) { started.push_back(std::move(d)); });
  }

  // What the delivery task would read next, or nothing within a short wait.
  std::optional<QueueItem> next(SinkDelivery& d) {
    return run_coro(io, d.receiver.recv_until(std::chrono::steady_clock::now() + 20ms));
  }
};

using SinkRegistryTest = Fixture;

TEST_F(SinkRegistryTest, ANewSinkGetsGenerationZeroAndADelivery) {
  EXPECT_EQ(registry.register_sink("a", url("https://u:p@sink.test/hook?k=1"), "tok", 60, kBinding),
            Registration::created);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].sink_id, "a");
  EXPECT_EQ(started[0].url.href(), "https://u:p@sink.test/hook?k=1");
  EXPECT_EQ(started[0].token, "tok");
  EXPECT_EQ(started[0].generation, 0u);
  auto info = registry.find("a");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->expires_at, now + 60s);
  EXPECT_EQ(info->generation, 0u);
}

TEST_F(SinkRegistryTest, TheSameUrlAndTokenRenewOnlyTheLease) {
  registry.register_sink("a", url("HTTP://Sink.TEST:80/x"), "tok", 600, kBinding);
  now += 100s;
  // The same URL in another spelling is the same URL; a shorter lease moves the end earlier.
  EXPECT_EQ(registry.register_sink("a", url("http://sink.test/x"), "tok", 60, kBinding), Registration::renewed);
  EXPECT_EQ(started.size(), 1u);
  auto info = registry.find("a");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->expires_at, now + 60s);
  EXPECT_EQ(info->generation, 0u);
  // The original delivery still gets the events.
  registry.fan_out(numbered_event(1));
  auto got = next(started[0]);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<SharedSinkEvent>(*got));
}

TEST_F(SinkRegistryTest, AnotherUrlOrTokenReplacesTheSink) {
  struct Case {
    const char* url;
    const char* token;
  };
  const Case cases[] = {{"http://sink.test/x", "other"}, {"http://sink.test/y", "tok"}, {"http://sink.test/x", "tok "}};
  for (const auto& c : cases) {
    SinkRegistry reg([this] { return now; });
    std::vector<SinkDelivery> deliveries;
    reg.set_worker_starter([&](SinkDelivery d) { deliveries.push_back(std::move(d)); });
    reg.register_sink("a", url("http://sink.test/x"), "tok", 60, kBinding);
    reg.fan_out(numbered_event(1));
    EXPECT_EQ(reg.register_sink("a", url(c.url), c.token, 60, kBinding), Registration::replaced)
        << c.url << c.token;
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[1].generation, 1u);
    EXPECT_EQ(deliveries[1].token, c.token);
    reg.fan_out(numbered_event(2));
    // The old queue is closed: its reader drains what it had, then ends; the new one alone gets event 2.
    auto old_first = next(deliveries[0]);
    auto old_second = next(deliveries[0]);
    ASSERT_TRUE(old_first && old_second);
    EXPECT_EQ(seq_of(*old_first), 1u);
    EXPECT_EQ(*old_second, QueueItem{QueueClosed{}});
    auto fresh = next(deliveries[1]);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(seq_of(*fresh), 2u);
    // The replaced generation can neither hold nor revoke its successor.
    EXPECT_FALSE(reg.holds("a", 0));
    reg.revoke("a", 0);
    EXPECT_TRUE(reg.holds("a", 1));
  }
}

TEST_F(SinkRegistryTest, GenerationsAreNeverReused) {
  registry.register_sink("a", url("http://s/"), "t", 60, kBinding);
  registry.register_sink("b", url("http://s/"), "t", 60, kBinding);
  registry.remove("a");
  registry.register_sink("a", url("http://s/"), "t", 60, kBinding);
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[2].generation, 2u);
}

TEST_F(SinkRegistryTest, RemoveClosesTheQueueAndForgetsTheSink) {
  registry.register_sink("a", url("http://s/"), "t", 60, kBinding);
  registry.fan_out(numbered_event(1));
  registry.remove("a");
  EXPECT_FALSE(registry.find("a"));
  EXPECT_FALSE(registry.holds("a", 0));
  registry.remove("a");  // unknown id: nothing happens
  registry.remove("never");
  auto first = next(started[0]);
  auto second = next(started[0]);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::holds_alternative<SharedSinkEvent>(*first));
  EXPECT_EQ(*second, QueueItem{QueueClosed{}});
}

TEST_F(SinkRegistryTest, ALeaseHoldsUntilItsEndThenTheSinkIsRemoved) {
  registry.register_sink("a", url("http://s/"), "t", 60, kBinding);
  now += 59s;
  EXPECT_TRUE(registry.holds("a", 0));
  EXPECT_FALSE(registry.holds("a", 7));  // another generation: false, and the sink stays
  EXPECT_TRUE(registry.find("a"));
  now += 1s;  // exactly at the lease end
  EXPECT_FALSE(registry.holds("a", 0));
  EXPECT_FALSE(registry.find("a"));
  auto item = next(started[0]);
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, QueueItem{QueueClosed{}});
}

TEST_F(SinkRegistryTest, ExpiryIsFoundOnlyByHolds) {
  registry.register_sink("a", url("http://s/"), "t", 60, kBinding);
  now += 1h;
  registry.fan_out(numbered_event(1));  // an expired sink's queue still fills
  auto info = registry.find("a");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->queued, 1u);
}

TEST_F(SinkRegistryTest, AHugeLeaseDoesNotOverflow) {
  registry.register_sink("a", url("http://s/"), "t", std::numeric_limits<std::uint64_t>::max(), kBinding);
  now += 100000h;
  EXPECT_TRUE(registry.holds("a", 0));
  EXPECT_EQ(registry.find("a")->expires_at, Instant::max());
}

TEST_F(SinkRegistryTest, RevokeRemovesOnlyTheGivenGeneration) {
  registry.register_sink("a", url("http://s/"), "t", 60, kBinding);
  registry.revoke("a", 1);
  EXPECT_TRUE(registry.find("a"));
  registry.revoke("a", 0);
  EXPECT_FALSE(registry.find("a"));
}

// The sink belongs to whichever binding registered or renewed it last; a
// revocation for an older binding or generation leaves it alone.
TEST_F(SinkRegistryTest, ASinkBelongsToTheBindingThatRegisteredOrRenewedItLast) {
  registry.register_sink("a", url("http://s/"), "t", 60, "k1");
  EXPECT_EQ(registry.find("a")->binding_id, "k1");
  EXPECT_EQ(registry.register_sink("a", url("http://s/"), "t", 60, "k2"), Registration::renewed);
  EXPECT_EQ(registry.find("a")->binding_id, "k2");
  EXPECT_EQ(registry.binding_of("a", 0), "k2");
  EXPECT_FALSE(registry.revoke_binding("a", 0, "k1"));  // renewed by k2 meanwhile
  EXPECT_TRUE(registry.find("a"));

  EXPECT_EQ(registry.register_sink("a", url("http://s/"), "other", 60, "k3"), Registration::replaced);
  EXPECT_EQ(registry.binding_of("a", 0), std::nullopt);
  EXPECT_EQ(registry.binding_of("a", 1), "k3");
  EXPECT_FALSE(registry.revoke_binding("a", 0, "k3"));
  EXPECT_TRUE(registry.revoke_binding("a", 1, "k3"));
  EXPECT_FALSE(registry.find("a"));
  EXPECT_EQ(registry.binding_of("a", 1), std::nullopt);
}

TEST_F(SinkRegistryTest, FanOutCopiesToEverySinkAndDropsWhatAFullQueueCannotTake) {
  registry.register_sink("full", url("http://s/1"), "t", 60, kBinding);
  for (std::uint64_t i = 0; i < kSinkQueueCapacity + 1; ++i) registry.fan_out(numbered_event(i));
  registry.register_sink("late", url("http://s/2"), "t", 60, kBinding);
  registry.fan_out(numbered_event(9999));

  EXPECT_EQ(registry.find("full")->queued, kSinkQueueCapacity);
  auto& full = started[0];
  for (std::uint64_t i = 0; i < kSinkQueueCapacity; ++i) {
    auto item = next(full);
    ASSERT_TRUE(item);
    ASSERT_EQ(seq_of(*item), i);
  }
  EXPECT_EQ(next(full), QueueItem{QueueTimedOut{}});  // 1024 and 9999 were dropped
  auto late = next(started[1]);
  ASSERT_TRUE(late);
  EXPECT_EQ(seq_of(*late), 9999u);
}

TEST_F(SinkRegistryTest, ASinkWhoseReaderIsGoneLosesEventsSilently) {
  registry.register_sink("a", url("http://s/"), "t", 60, kBinding);
  started.clear();  // the delivery task ended
  registry.fan_out(numbered_event(1));
  EXPECT_EQ(registry.find("a")->queued, 0u);
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(SinkRegistryTest, LogsEachChangeOnceAndNeverTheSecrets) {
  log::init(log::Filter::at_least(log::Level::info), false);
  if (!log::enabled(log::Level::info, "quorvane_relay::events::sink_registry"))
    GTEST_SKIP() << "another test installed a quieter log filter";
  const auto secret_url = url("https://user:pw@sink.test/hook?key=qv#frag");
  ::testing::internal::CaptureStderr();
  registry.register_sink("a", secret_url, "s3cret-token", 60, kBinding);
  registry.register_sink("a", secret_url, "s3cret-token", 90, kBinding);  // renewal: silent
  registry.register_sink("a", secret_url, "s3cret-token2", 90, kBinding);  // replacement
  for (std::uint64_t i = 0; i < kSinkQueueCapacity + 1; ++i) registry.fan_out(numbered_event(i));
  registry.revoke("a", 0);  // stale generation: silent
  registry.remove("a");
  registry.remove("a");  // unknown: silent
  registry.register_sink("b", url("http://sink.test/"), "t", 60, kBinding);
  now += 61s;
  registry.holds("b", 2);
  const std::string out = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(count(out, "event sink registered"), 3u) << out;
  EXPECT_EQ(count(out, "event sink queue is full; event dropped"), 1u);
  EXPECT_EQ(count(out, "event sink removed"), 1u);
  EXPECT_EQ(count(out, "event sink lease expired"), 1u);
  EXPECT_NE(out.find("event sink registered sink_id=a lease_secs=60 url=https://sink.test/hook"), std::string::npos)
      << out;
  for (const char* secret : {"s3cret", "user", "pw@", "key=qv", "frag"})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
}

TEST_F(SinkRegistryTest, AFloodedSinksDropsAreLoggedOnceASecondWithTheirCount) {
  log::init(log::Filter::at_least(log::Level::info), false);
  if (!log::enabled(log::Level::warn, "quorvane_relay::events::sink_registry"))
    GTEST_SKIP() << "another test installed a quieter log filter";
  registry.register_sink("a", url("http://sink.test/"), "t", 3600, kBinding);
  ::testing::internal::CaptureStderr();
  // The first drop is told at once; the next 1000 within the second are counted, then told together.
  for (std::uint64_t i = 0; i < kSinkQueueCapacity + 1001; ++i) registry.fan_out(numbered_event(i));
  const std::string first = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  now += 1s;
  registry.fan_out(numbered_event(9999));
  const std::string later = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(count(first, "event sink queue is full; event dropped"), 1u) << first;
  EXPECT_NE(first.find("dropped=1\n"), std::string::npos) << first;
  EXPECT_EQ(count(later, "event sink queue is full; event dropped"), 1u) << later;
  EXPECT_NE(later.find("dropped=1001\n"), std::string::npos) << later;
}

// The count each drop line of `sink_id` in `log` tells, summed.
std::uint64_t dropped_of(std::string_view log, std::string_view sink_id) {
  const std::string line = fmt::format("event sink queue is full; event dropped sink_id={} ", sink_id);
  std::uint64_t n = 0;
  for (auto at = log.find(line); at != std::string_view::npos; at = log.find(line, at + 1)) {
    const auto field = log.find("dropped=", at + line.size());
    n += std::stoull(std::string(log.substr(field + 8, log.find('\n', field) - field - 8)));
  }
  return n;
}

// Events fanned out several at a time reach each sink as they would one after
// another, whatever stops a sink taking some: a full queue, a budget without
// room, giving way to a sink further ahead. A sink that keeps up gets every
// event in order, each other sink a rising part of them and every event it
// missed told as dropped once; a sink whose reader has gone tells nothing.
TEST(SinkRegistry, EventsFannedOutTogetherReachEachSinkAsOneAfterAnother) {
  log::init(log::Filter::at_least(log::Level::info), false);
  if (!log::enabled(log::Level::warn, "quorvane_relay::events::sink_registry"))
    GTEST_SKIP() << "another test installed a quieter log filter";
  for (std::size_t group : {1u, 7u, 64u}) {
    asio::io_context io;  // first: the receivers wait on it and must go before it
    Instant now = Instant{} + 1000h;
    auto budget = std::make_shared<SinkBudget>(192 << 10);
    SinkRegistry registry([&now] { return now; }, budget);
    std::vector<SinkDelivery> started;
    registry.set_worker_starter([&started](SinkDelivery d) { started.push_back(std::move(d)); });
    const char* ids[] = {"keeps-up", "behind", "sometimes", "gone"};
    for (const char* id : ids) registry.register_sink(id, url(fmt::format("http://sink.test/{}", id)), "t", 600, kBinding);
    { auto gone = std::move(started[3].receiver); }
    // What the queue of sink `i` holds, taken and done with, as a delivery does it.
    std::vector<std::vector<std::uint64_t>> got(3);
    auto drain = [&](std::size_t i) {
      std::vector<SharedSinkEvent> taken;
      auto take = [&]() -> asio::awaitable<bool> {
        co_await started[i].receiver.take_until(taken, kSinkQueueCapacity, std::chrono::steady_clock::now());
        co_return true;
      };
      ASSERT_TRUE(run_coro(io, take()));
      started[i].receiver.done();
      for (const auto& e : taken) got[i].push_back(seq_of(e));
    };
    ::testing::internal::CaptureStderr();
    std::uint64_t published = 0;
    while (published < 2400) {
      std::vector<RelayEvent> events;
      for (std::size_t k = 0; k < group; ++k)
        events.push_back(RelayEvent::acp("ses", fmt::format(R"({{"seq":{},"text":"{}"}})", published++, std::string(1000, 'x'))));
      if (group == 1) registry.fan_out(events[0]);
      else registry.fan_out(events);
      EXPECT_LE(budget->held(), budget->total());
      drain(0);
      if (published / 500 != (published - group) / 500) drain(2);  // every 500 events or so
      now += 50ms;
    }
    drain(1);
    drain(2);
    // One event more, a while later, tells what is still untold.
    now += 2s;
    registry.fan_out(numbered_event(published++));
    for (std::size_t i = 0; i < 3; ++i) drain(i);
    const std::string log = ::testing::internal::GetCapturedStderr();

    std::vector<std::uint64_t> every(published);
    std::iota(every.begin(), every.end(), 0);
    EXPECT_EQ(got[0], every) << "group " << group;
    EXPECT_EQ(dropped_of(log, "keeps-up"), 0u) << "group " << group;
    for (std::size_t i : {1u, 2u}) {
      EXPECT_TRUE(std::is_sorted(got[i].begin(), got[i].end()) &&
                  std::adjacent_find(got[i].begin(), got[i].end()) == got[i].end())
          << ids[i] << ", group " << group;
      EXPECT_LT(got[i].size(), published / 2) << ids[i] << ", group " << group;
      EXPECT_EQ(got[i].size() + dropped_of(log, ids[i]), published) << ids[i] << ", group " << group;
    }
    EXPECT_EQ(log.find("sink_id=gone"), std::string::npos) << "group " << group;
  }
}

// Drop lines handed to a writer elsewhere are not the fan-out's to write;
// those that fall due while the writer has not run wait for it, one line for
// each sink with its counts summed, and no drop goes untold.
TEST_F(SinkRegistryTest, DropLinesHandedToAWriterWaitForItOneForEachSink) {
  log::init(log::Filter::at_least(log::Level::info), false);
  if (!log::enabled(log::Level::warn, "quorvane_relay::events::sink_registry"))
    GTEST_SKIP() << "another test installed a quieter log filter";
  asio::io_context writer;
  registry.write_drop_lines_on(writer.get_executor());
  registry.register_sink("a", url("http://sink.test/a"), "t", 3600, kBinding);
  registry.register_sink("b", url("http://sink.test/b"), "t", 3600, kBinding);
  std::uint64_t seq = 0;
  ::testing::internal::CaptureStderr();
  while (seq < kSinkQueueCapacity) registry.fan_out(numbered_event(seq++));
  // Three seconds of drops, a line due for each sink every second, while the writer does not run.
  for (int second = 0; second < 3; ++second) {
    for (int i = 0; i < 100; ++i) registry.fan_out(numbered_event(seq++));
    now += 1s;
  }
  const std::string before = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  writer.run();
  const std::string written = ::testing::internal::GetCapturedStderr();
  // Free again: the next line is handed over and written on its own.
  registry.fan_out(numbered_event(seq++));
  ::testing::internal::CaptureStderr();
  writer.restart();
  writer.run();
  const std::string next = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(count(before, "event sink queue is full"), 0u) << before;
  for (const char* id : {"a", "b"}) {
    const std::string line = fmt::format("event sink queue is full; event dropped sink_id={} ", id);
    EXPECT_EQ(count(written, line), 1u) << written;
    EXPECT_EQ(dropped_of(written, id), 201u) << written;  // the lines of the three seconds
    EXPECT_EQ(count(next, line), 1u) << next;
    EXPECT_EQ(dropped_of(next, id), 100u) << next;  // the rest of the third second, and this one
  }
}

TEST(SinkRegistry, WithoutAStarterASinkIsStillRegistered) {
  SinkRegistry registry;
  EXPECT_EQ(registry.register_sink("a", *util::parse_url("http://s/"), "t", 60, kBinding), Registration::created);
  EXPECT_TRUE(registry.holds("a", 0));  // on the real clock
  registry.fan_out(numbered_event(1));
  ASSERT_EQ(registry.list().size(), 1u);
}

TEST(SinkRegistry, CopiesShareOneTable) {
  SinkRegistry a;
  SinkRegistry b = a;
  a.register_sink("x", *util::parse_url("http://s/"), "t", 60, kBinding);
  EXPECT_TRUE(b.find("x"));
  b.remove("x");
  EXPECT_FALSE(a.find("x"));
}

TEST(SinkRegistry, ConcurrentUseFromManyThreads) {
  SinkRegistry registry;
  std::atomic<std::uint64_t> started{0};
  registry.set_worker_starter([&](SinkDelivery) { started.fetch_add(1); });
  const auto target = *util::parse_url("http://s/");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string id = "s" + std::to_string(i % 5);
        switch ((t + i) % 4) {
          case 0: registry.register_sink(id, target, "t" + std::to_string(i % 3), 60, kBinding); break;
          case 1: registry.fan_out(numbered_event(i)); break;
          case 2: registry.holds(id, i % 7); break;
          default: registry.remove(id); break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every registration that was not a renewal took its own generation.
  std::uint64_t highest = 0;
  for (const auto& info : registry.list()) highest = std::max(highest, info.generation);
  EXPECT_LT(highest, started.load());
}

}  // namespace
}  // namespace relay::events
