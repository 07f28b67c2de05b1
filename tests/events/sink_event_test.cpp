#include "events/sink_event.hpp"

#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace relay::events {
namespace {

// An envelope as a session writes it.
std::string envelope(std::uint64_t seq, std::string_view text) {
  return fmt::format(R"({{"seq":{},"at":"2025-01-31T08:15:02Z","event":{{"type":"prompt_started","text":"{}"}}}})",
                     seq, text);
}

SharedSinkEvent sample(std::uint64_t seq, std::string_view text) {
  return write_sink_event(RelayEvent::acp("ses_1", envelope(seq, text)), seq);
}

// An event whose envelope could not be written.
SharedSinkEvent unwritable() {
  return write_sink_event(RelayEvent::acp("ses_1", fail("path contains invalid UTF-8 characters")), 9);
}

TEST(SinkEvent, IsTheEventWrittenOnceWithWhatItCosts) {
  const auto event = RelayEvent::acp("ses_1", envelope(7, "hi"));
  const auto written = write_sink_event(event, 41);
  EXPECT_EQ(written->seq, 41u);
  EXPECT_EQ(written->json.value(), json::to_text(event).value());
  EXPECT_GE(budget_bytes(*written), written->json->size() + SinkBudget::kEventOverheadBytes);
  EXPECT_EQ(unwritable()->json.error().message(), "path contains invalid UTF-8 characters");
}

TEST(EventBatch, WritesEventsInOrderAndLeavesOutWhatCannotBeWritten) {
  EXPECT_EQ(write_batch({}).text(), R"({"events":[]})");

  const std::vector<SharedSinkEvent> events{sample(1, "a"), unwritable(), sample(2, "b")};
  auto batch = write_batch(events);
  EXPECT_EQ(batch.left_out, 1u);
  EXPECT_EQ(batch.text(), R"({"events":[)" + *events[0]->json + "," + *events[2]->json + "]}");
  EXPECT_EQ(batch.bytes, batch.text().size());

  const std::vector<SharedSinkEvent> only_bad{unwritable()};
  EXPECT_EQ(write_batch(only_bad).text(), R"({"events":[]})");
  EXPECT_EQ(write_batch(only_bad).left_out, 1u);
  const std::vector<SharedSinkEvent> good{sample(1, "a"), sample(2, "b")};
  EXPECT_EQ(write_batch(good).text(), R"({"events":[)" + *good[0]->json + "," + *good[1]->json + "]}");
  EXPECT_EQ(write_batch(good).left_out, 0u);
}

}  // namespace
}  // namespace relay::events
