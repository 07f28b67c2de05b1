#include "events/relay_event.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace relay::events {
namespace {

using namespace std::chrono;
using plugins::opencode_acp::acp::AgentControlEnvelope;
using plugins::opencode_acp::acp::AgentControlEvent;
using plugins::opencode_acp::acp::AgentPath;
using plugins::opencode_acp::acp::ToolCallPatch;
using plugins::opencode_acp::acp::ToolLocation;

util::UtcTime at(nanoseconds sub_second) {
  return util::UtcTime{sys_days{year{2025} / January / 31} + 8h + 15min + 2s} + sub_second;
}

RelayEvent sample(std::uint64_t seq, std::string text) {
  return RelayEvent::acp("ses_1", AgentControlEnvelope{seq, at(0ns), {AgentControlEvent::PromptStarted{text}}});
}

std::string text_of(const RelayEvent& event) {
  auto text = json::to_text(event);
  EXPECT_TRUE(text) << text.error().message();
  return text.value_or("");
}

TEST(AgentControlEnvelope, WritesSeqAtEventWithShortestExactFraction) {
  struct Case {
    nanoseconds sub;
    const char* at;
  };
  const Case cases[] = {
      {0ns, "2025-01-31T08:15:02Z"},
      {123ms, "2025-01-31T08:15:02.123Z"},
      {100ms, "2025-01-31T08:15:02.100Z"},
      {123456us, "2025-01-31T08:15:02.123456Z"},
      {1ns, "2025-01-31T08:15:02.000000001Z"},
  };
  for (const auto& c : cases) {
    AgentControlEnvelope e{42, at(c.sub), {AgentControlEvent::SessionClosed{}}};
    EXPECT_EQ(json::to_text(e).value(),
              std::string(R"({"seq":42,"at":")") + c.at + R"(","event":{"type":"session_closed"}})");
  }
}

TEST(RelayEvent, WritesTypeSessionIdEnvelopeInOrder) {
  EXPECT_EQ(text_of(sample(7, "hi")),
            R"({"type":"acp","session_id":"ses_1","envelope":{"seq":7,"at":"2025-01-31T08:15:02Z",)"
            R"("event":{"type":"prompt_started","text":"hi"}}})");
}

TEST(RelayEvent, CopiesAreDeepAndEqual) {
  RelayEvent original = sample(3, "a");
  RelayEvent copy = original;
  EXPECT_EQ(copy, original);
  std::get<AgentControlEvent::PromptStarted>(std::get<RelayEvent::Acp>(copy.kind).envelope.event.kind).text = "b";
  EXPECT_NE(copy, original);
  EXPECT_EQ(text_of(original), text_of(sample(3, "a")));
}

RelayEvent with_host_path(std::string path) {
  ToolCallPatch patch;
  patch.tool_call_id = "t";
  patch.locations = std::vector<ToolLocation>{{AgentPath{AgentPath::Scope::Host, std::move(path)}, std::nullopt}};
  return RelayEvent::acp("ses_1", AgentControlEnvelope{9, at(0ns), {AgentControlEvent::ToolCallUpdate{patch}}});
}

TEST(EventBatch, WritesEventsInOrderAndLeavesOutWhatCannotBeWritten) {
  EXPECT_EQ(write_batch({}).body, R"({"events":[]})");

  const std::vector<RelayEvent> events{sample(1, "a"), with_host_path("/tmp/\xff"), sample(2, "b")};
  auto bad = json::to_text(events[1]);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");

  auto batch = write_batch(events);
  EXPECT_EQ(batch.left_out, 1u);
  EXPECT_EQ(batch.body, R"({"events":[)" + text_of(events[0]) + "," + text_of(events[2]) + "]}");

  const std::vector<RelayEvent> only_bad{with_host_path("\xc3")};
  EXPECT_EQ(write_batch(only_bad).body, R"({"events":[]})");
  const std::vector<RelayEvent> good{sample(1, "a"), with_host_path("/tmp/ok")};
  EXPECT_EQ(write_batch(good).body, R"({"events":[)" + text_of(good[0]) + "," + text_of(good[1]) + "]}");
}

}  // namespace
}  // namespace relay::events
