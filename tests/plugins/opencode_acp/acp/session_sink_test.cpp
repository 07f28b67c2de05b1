// The session's sink: numbering from 1, the live count raised and lowered once
// per session (and given back by a sink dropped while counted), publishing one
// relay event per emitted event, an unnamed session kept but not published,
// and the log bound that leaves numbering, view and publishing alone; and the
// relay event of an envelope, written as every listener receives it.
#include "plugins/opencode_acp/acp/session_sink.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/sink_event.hpp"
#include "logging.hpp"

namespace relay::plugins::opencode_acp::acp {
namespace {

using E = AgentControlEvent;
using Json = nlohmann::json;

AgentControlEvent chunk(std::string id, std::string text) {
  return {E::AgentMessageChunk{MessageChunk{std::move(id), ContentPart{ContentPart::Text{std::move(text)}}}}};
}

// What the bus carries of each event: its session and its envelope as JSON.
struct Published {
  std::string session_id;
  Json envelope;
};

std::vector<Published> drain(events::RelayEventReceiver& rx) {
  std::vector<Published> out;
  while (auto got = rx.try_recv()) {
    auto* event = std::get_if<events::RelayEvent>(&*got);
    if (!event) break;
    const auto& acp = std::get<events::RelayEvent::Acp>(event->kind);
    out.push_back({acp.session_id, Json::parse(acp.envelope.value())});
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
  EXPECT_EQ(published[0].envelope["seq"], 2u);
  EXPECT_EQ(published[1].envelope["seq"], 3u);
  // Each piece on its own.
  EXPECT_EQ(published[1].envelope["event"], Json::parse(json::to_text(chunk("m", "C")).value()));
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

util::UtcTime at() {
  using namespace std::chrono;
  return util::UtcTime{sys_days{year{2025} / January / 31} + 8h + 15min + 2s};
}

events::RelayEvent sample(std::uint64_t seq, std::string text) {
  return relay_event("ses_1", AgentControlEnvelope{seq, at(), {E::PromptStarted{std::move(text)}}});
}

events::RelayEvent with_host_path(std::string path) {
  ToolCallPatch patch;
  patch.tool_call_id = "t";
  patch.locations = std::vector<ToolLocation>{{AgentPath{AgentPath::Scope::Host, std::move(path)}, std::nullopt}};
  return relay_event("ses_1", AgentControlEnvelope{9, at(), {E::ToolCallUpdate{patch}}});
}

TEST(RelayEventOfAnEnvelope, CarriesTheEnvelopesOneCompactForm) {
  const auto event = sample(7, "hi");
  const auto& acp = std::get<events::RelayEvent::Acp>(event.kind);
  EXPECT_EQ(acp.session_id, "ses_1");
  EXPECT_EQ(acp.envelope.value(),
            R"({"seq":7,"at":"2025-01-31T08:15:02Z","event":{"type":"prompt_started","text":"hi"}})");
  EXPECT_EQ(json::to_text(event).value(),
            R"({"type":"acp","session_id":"ses_1","envelope":{"seq":7,"at":"2025-01-31T08:15:02Z",)"
            R"("event":{"type":"prompt_started","text":"hi"}}})");
}

// The events as the sinks get them: each written once.
std::vector<events::SharedSinkEvent> written(const std::vector<events::RelayEvent>& events) {
  std::vector<events::SharedSinkEvent> out;
  for (const auto& e : events) out.push_back(events::write_sink_event(e, out.size()));
  return out;
}

TEST(RelayEventOfAnEnvelope, OneWithAHostPathThatIsNotUtf8IsLeftOutOfABatch) {
  const std::vector<events::RelayEvent> events{sample(1, "a"), with_host_path("/tmp/\xff"), sample(2, "b")};
  auto bad = json::to_text(events[1]);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");

  const auto shared = written(events);  // the batch points into them
  auto batch = events::write_batch(shared);
  EXPECT_EQ(batch.left_out, 1u);
  EXPECT_EQ(batch.text(),
            R"({"events":[)" + json::to_text(events[0]).value() + "," + json::to_text(events[2]).value() + "]}");

  const std::vector<events::RelayEvent> only_bad{with_host_path("\xc3")};
  EXPECT_EQ(events::write_batch(written(only_bad)).text(), R"({"events":[]})");
  const std::vector<events::RelayEvent> good{sample(1, "a"), with_host_path("/tmp/ok")};
  EXPECT_EQ(events::write_batch(written(good)).text(),
            R"({"events":[)" + json::to_text(good[0]).value() + "," + json::to_text(good[1]).value() + "]}");
}

}  // namespace
}  // namespace relay::plugins::opencode_acp::acp
