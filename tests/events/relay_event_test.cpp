#include "events/relay_event.hpp"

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

RelayEvent sample(std::uint64_t seq, std::string_view text) { return RelayEvent::acp("ses_1", envelope(seq, text)); }

// An event whose envelope could not be written.
RelayEvent unwritable() { return RelayEvent::acp("ses_1", fail("path contains invalid UTF-8 characters")); }

std::string text_of(const RelayEvent& event) {
  auto text = json::to_text(event);
  EXPECT_TRUE(text) << text.error().message();
  return text.value_or("");
}

TEST(RelayEvent, WritesTypeSessionIdEnvelopeInOrder) {
  EXPECT_EQ(text_of(sample(7, "hi")),
            R"({"type":"acp","session_id":"ses_1","envelope":{"seq":7,"at":"2025-01-31T08:15:02Z",)"
            R"("event":{"type":"prompt_started","text":"hi"}}})");
}

TEST(RelayEvent, AnEnvelopeThatCouldNotBeWrittenFailsTheEventWithItsError) {
  auto text = json::to_text(unwritable());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
  // A session id that is not UTF-8 fails first.
  auto both = json::to_text(RelayEvent::acp("ses_\xff", fail("path contains invalid UTF-8 characters")));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "text contains invalid UTF-8 characters");
}

TEST(RelayEvent, CopiesAreDeepAndEqual) {
  RelayEvent original = sample(3, "a");
  RelayEvent copy = original;
  EXPECT_EQ(copy, original);
  *std::get<RelayEvent::Acp>(copy.kind).envelope = envelope(3, "b");
  EXPECT_NE(copy, original);
  EXPECT_EQ(text_of(original), text_of(sample(3, "a")));
}

}  // namespace
}  // namespace relay::events
