#include "events/relay_event.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace relay::events {
namespace {

using namespace std::chrono;
using plugins::opencode_acp::acp::AgentControlEnvelope;

util::UtcTime at(nanoseconds sub_second) {
  return util::UtcTime{sys_days{year{2025} / January / 31} + 8h + 15min + 2s} + sub_second;
}

RelayEvent sample(std::uint64_t seq, std::string text) {
  return RelayEvent::acp("ses_1", AgentControlEnvelope{seq, at(0ns), {{"type", "prompt_started"}, {"text", text}}});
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
    AgentControlEnvelope e{42, at(c.sub), {{"type", "session_closed"}}};
    EXPECT_EQ(json::to_compact(to_json(e)),
              std::string(R"({"seq":42,"at":")") + c.at + R"(","event":{"type":"session_closed"}})");
  }
}

TEST(RelayEvent, WritesTypeSessionIdEnvelopeInOrder) {
  EXPECT_EQ(json::to_compact(to_json(sample(7, "hi"))),
            R"({"type":"acp","session_id":"ses_1","envelope":{"seq":7,"at":"2025-01-31T08:15:02Z",)"
            R"("event":{"type":"prompt_started","text":"hi"}}})");
}

TEST(RelayEvent, WritesThroughTheJsonBinding) {
  auto value = json::to_value(sample(1, "x"));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, to_json(sample(1, "x")));
}

TEST(EventBatch, WritesEventsInOrder) {
  EXPECT_EQ(json::to_compact(to_json(EventBatch{})), R"({"events":[]})");

  const std::vector<RelayEvent> events{sample(1, "a"), sample(2, "b")};
  const auto value = to_json(EventBatch{events});
  ASSERT_EQ(value["events"].size(), 2u);
  EXPECT_EQ(value["events"][0], to_json(events[0]));
  EXPECT_EQ(value["events"][1], to_json(events[1]));
  EXPECT_EQ(json::to_compact(value).rfind(R"({"events":[{"type":"acp",)", 0), 0u);
}

}  // namespace
}  // namespace relay::events
