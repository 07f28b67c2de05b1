// The session's sink: numbering from 1, the live count raised and lowered once
// per session (and given back by a sink dropped while counted), publishing one
// relay event per emitted event, an unnamed session kept but not published,
// and the log bound that leaves numbering, view and publishing alone.
#include "plugins/opencode_acp/acp/session_sink.hpp"

#include <gtest/gtest.h>

#include "logging.hpp"

namespace relay::plugins::opencode_acp::acp {
namespace {

using E = AgentControlEvent;

AgentControlEvent chunk(std::string id, std::string text) {
  return {E::AgentMessageChunk{MessageChunk{std::move(id), ContentPart{ContentPart::Text{std::move(text)}}}}};
}

std::vector<events::RelayEvent::Acp> drain(events::RelayEventReceiver& rx) {
  std::vector<events::RelayEvent::Acp> out;
  while (auto got = rx.try_recv()) {
    auto* event = std::get_if<events::RelayEvent>(&*got);
    if (!event) break;
    out.push_back(std::get<events::RelayEvent::Acp>(event->kind));
  }
  return out;
}

TEST(SessionSink, CountsASessionOnceFromItsOpeningToItsAgentsEnd) {
  events::RelayEventBus bus;
  auto live = std::make_shared<std::atomic<std::uint64_t>>(5);  // other sessions
  struct Step {
    AgentControlEvent event;
    std::uint64_t live;
  };
  const Step steps[] = {
      {{E::HistoryReplayStarted{}}, 5}, {{E::SessionOpened{}}, 6}, {{E::SessionOpened{}}, 6},
      {{E::PromptStarted{"hi"}}, 6},    {{E::AgentExited{}}, 5},   {{E::AgentExited{}}, 5},
      {{E::SessionOpened{}}, 6},  // opened again, counted again
  };
  {
    AcpSessionSink sink(bus, live);
    sink.name("ses_1");
    std::uint64_t seq = 0;
    for (const auto& step : steps) {
      EXPECT_EQ(sink.emit(step.event), ++seq);
      EXPECT_EQ(live->load(), step.live) << seq;
    }
    AcpSessionSink moved(std::move(sink));  // the count moves with it, once
    EXPECT_TRUE(moved.counted());
    EXPECT_FALSE(sink.counted());
  }
  // Dropped while counted: the count comes back.
  EXPECT_EQ(live->load(), 5u);
}

TEST(SessionSink, PublishesEveryEventWithItsNumberAndKeepsUnnamedOnesUnpublished) {
  log::init(log::Filter::at_least(log::Level::warn), false);
  const bool logged = log::enabled(log::Level::error, "quorvane_relay::plugins::opencode_acp::acp::session");
  events::RelayEventBus bus;
  auto rx = bus.subscribe();
  AcpSessionSink sink(bus, std::make_shared<std::atomic<std::uint64_t>>(0));

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sink.emit(chunk("m", "A")), 1u);
  const std::string out = ::testing::internal::GetCapturedStderr();
  if (logged) {
    EXPECT_NE(out.find("an ACP event was emitted before its session was named seq=1"), std::string::npos) << out;
  }
  EXPECT_TRUE(drain(rx).empty());

  sink.name("ses_1");
  EXPECT_EQ(sink.emit(chunk("m", "B")), 2u);
  EXPECT_EQ(sink.emit(chunk("m", "C")), 3u);
  auto published = drain(rx);
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].session_id, "ses_1");
  EXPECT_EQ(published[0].envelope.seq, 2u);
  EXPECT_EQ(published[1].envelope.seq, 3u);
  EXPECT_EQ(published[1].envelope.event, chunk("m", "C"));  // each piece on its own
  // The log holds the three pieces joined, numbered by the last, stamped by the first.
  const auto& log = sink.state().log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].seq, 3u);
  EXPECT_EQ(log[0].event, chunk("m", "ABC"));
  EXPECT_EQ(sink.state().view().last_seq, 3u);
}

TEST(SessionSink, TheLogBoundDropsOldEntriesOnlyFromTheLog) {
  events::RelayEventBus bus;
  auto rx = bus.subscribe();
  AcpSessionSink sink(bus, std::make_shared<std::atomic<std::uint64_t>>(0), 4096);
  sink.name("ses_1");
  for (int i = 0; i < 100; ++i) sink.emit(chunk("m" + std::to_string(i), std::string(200, 'x')));
  const auto read = sink.state().read("ses_1", {"work", ""}, config::AgentKind::Opencode);
  EXPECT_EQ(read.view.last_seq, 100u);
  ASSERT_FALSE(read.events.empty());
  EXPECT_LT(read.events.size(), 100u);
  EXPECT_EQ(read.events.back().seq, 100u);  // the newest kept, the rest in order
  for (std::size_t i = 1; i < read.events.size(); ++i) EXPECT_EQ(read.events[i].seq, read.events[i - 1].seq + 1);
  EXPECT_EQ(drain(rx).size(), 100u);  // every event still published
}

}  // namespace
}  // namespace relay::plugins::opencode_acp::acp
