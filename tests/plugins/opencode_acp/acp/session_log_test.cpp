#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging.hpp"
#include "plugins/opencode_acp/acp/event_log.hpp"
#include "plugins/opencode_acp/acp/session.hpp"

namespace relay::plugins::opencode_acp::acp {
namespace {

using E = AgentControlEvent;
using namespace std::chrono_literals;

const util::UtcTime t0{std::chrono::sys_days{std::chrono::year{2025} / 1 / 31}};

ContentPart text(std::string t) { return ContentPart{ContentPart::Text{std::move(t)}}; }
E agent_chunk(std::optional<std::string> id, ContentPart content) {
  return E{E::AgentMessageChunk{{std::move(id), std::move(content)}}};
}
E thought_chunk(std::optional<std::string> id, ContentPart content) {
  return E{E::AgentThoughtChunk{{std::move(id), std::move(content)}}};
}
E user_chunk(std::optional<std::string> id, ContentPart content) {
  return E{E::UserMessageChunk{{std::move(id), std::move(content)}}};
}
E tool_call() {
  return E{E::ToolCall{ToolCallView{"c", "Read", std::nullopt, ToolKind::Read, ToolCallStatus::Pending, {}, {}, std::nullopt}}};
}

std::size_t json_length(const AgentControlEnvelope& envelope) { return json::to_text(envelope).value().size(); }

// What a log holds: each entry's seq and its chunk's text (or its type).
std::vector<std::pair<std::uint64_t, std::string>> contents(const EventLog& log) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const auto& e : log.entries()) {
    const auto* chunk = e.event.message_chunk();
    const auto* t = chunk ? std::get_if<ContentPart::Text>(&chunk->content.kind) : nullptr;
    out.emplace_back(e.seq, t ? t->text : std::string(e.event.type()));
  }
  return out;
}

struct MergeCase {
  const char* name;
  std::vector<E> events;
  std::vector<std::pair<std::uint64_t, std::string>> log;
};

TEST(SessionLog, JoinsOnlyTextChunksOfOneMessage) {
  const ContentPart image{ContentPart::Image{"image/png", std::nullopt}};
  const MergeCase cases[] = {
      {"one message in three pieces",
       {agent_chunk("m", text("A")), agent_chunk("m", text("B")), agent_chunk("m", text("C"))},
       {{3, "ABC"}}},
      {"a tool call between the second and the third",
       {agent_chunk("m", text("A")), agent_chunk("m", text("B")), tool_call(), agent_chunk("m", text("C"))},
       {{2, "AB"}, {3, "tool_call"}, {4, "C"}}},
      {"without message ids", {agent_chunk(std::nullopt, text("A")), agent_chunk(std::nullopt, text("B"))}, {{1, "A"}, {2, "B"}}},
      {"one of two without an id", {agent_chunk("m", text("A")), agent_chunk(std::nullopt, text("B"))}, {{1, "A"}, {2, "B"}}},
      {"other message ids", {agent_chunk("m", text("A")), agent_chunk("M", text("B"))}, {{1, "A"}, {2, "B"}}},
      {"other chunk kinds",
       {agent_chunk("m", text("A")), thought_chunk("m", text("B")), user_chunk("m", text("C"))},
       {{1, "A"}, {2, "B"}, {3, "C"}}},
      {"each kind joins its own", {thought_chunk("t", text("x")), thought_chunk("t", text("y")), user_chunk("u", text("z")),
                                   user_chunk("u", text("w"))},
       {{2, "xy"}, {4, "zw"}}},
      {"a piece that is not text", {agent_chunk("m", text("A")), agent_chunk("m", image), agent_chunk("m", text("C"))},
       {{1, "A"}, {2, "agent_message_chunk"}, {3, "C"}}},
  };
  for (const auto& c : cases) {
    SessionState state;
    std::vector<AgentControlEnvelope> published;
    util::UtcTime at = t0;
    for (const auto& e : c.events) published.push_back(state.record(e, at += 1s));
    EXPECT_EQ(contents(state.log()), c.log) << c.name;
    // Every piece keeps its own envelope for listeners, numbered one after another.
    ASSERT_EQ(published.size(), c.events.size());
    for (std::size_t i = 0; i < published.size(); ++i) {
      EXPECT_EQ(published[i].seq, i + 1) << c.name;
      EXPECT_EQ(published[i].event, c.events[i]) << c.name;
    }
  }
}

TEST(SessionLog, AJoinedEntryKeepsTheTimeOfItsFirstPiece) {
  SessionState state;
  state.record(agent_chunk("m", text("A")), t0);
  state.record(agent_chunk("m", text("\"B\"\n")), t0 + 1s);
  state.record(agent_chunk("m", text("C")), t0 + 2s);
  ASSERT_EQ(state.log().size(), 1u);
  EXPECT_EQ(state.log()[0], (AgentControlEnvelope{3, t0, agent_chunk("m", text("A\"B\"\nC"))}));
  EXPECT_EQ(state.log().bytes(), json_length(state.log()[0]));
  EXPECT_EQ(state.view().last_seq, 3u);
}

// Events whose JSON is `size` bytes: a thought chunk whose text pads it.
AgentControlEnvelope sized(std::uint64_t seq, std::size_t size, std::optional<std::string> id = std::nullopt) {
  AgentControlEnvelope e{seq, t0, thought_chunk(id, text(""))};
  const std::size_t base = json_length(e);
  std::get<ContentPart::Text>(e.event.message_chunk()->content.kind).text.assign(size - base, 'x');
  EXPECT_EQ(json_length(e), size);
  return e;
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SessionLog, DropsItsOldestEntriesPastItsBoundAndWarnsOnce) {
  log::init(log::Filter::at_least(log::Level::warn), false);
  const bool logged = log::enabled(log::Level::warn, "quorvane_relay::plugins::opencode_acp::acp::session");
  ::testing::internal::CaptureStderr();

  EventLog log(3000);
  log.append(sized(1, 1000));
  log.append(sized(2, 1000));
  log.append(sized(3, 1000));
  EXPECT_EQ(log.bytes(), 3000u);
  EXPECT_EQ(log.dropped(), 0u);  // at the bound is within it

  log.append(sized(4, 1500));  // 4500: the two oldest go
  EXPECT_EQ(contents(log).front().first, 3u);
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(log.bytes(), 2500u);
  EXPECT_EQ(log.dropped(), 2u);

  log.append(sized(5, 600, "m"));  // 3100: entry 3 goes
  log.append(sized(6, 1000, "m"));  // joins 5, within the bound again
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].seq, 4u);
  EXPECT_EQ(log[1].seq, 6u);
  EXPECT_EQ(log.bytes(), json_length(log[0]) + json_length(log[1]));
  // A joined entry that grows past the bound pushes the older ones out.
  log.append(sized(7, 2500, "m"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].seq, 7u);
  EXPECT_GT(log.bytes(), 3000u);
  EXPECT_EQ(log.bytes(), json_length(log[0]));

  // The newest entry stays even alone over the bound.
  log.append(sized(8, 10000));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].seq, 8u);
  EXPECT_EQ(log.bytes(), 10000u);
  EXPECT_EQ(log.dropped(), 5u);

  const std::string out = ::testing::internal::GetCapturedStderr();
  if (logged) {
    EXPECT_EQ(count(out, "the session's event log is over its bound; dropping its oldest events"), 1u) << out;
    EXPECT_NE(out.find("max_bytes=3000 seq=4"), std::string::npos) << out;
  }
}

TEST(SessionLog, TheBoundLeavesTheViewAndTheNumbersAlone) {
  SessionState state(1000);
  state.record(E{E::SessionOpened{}}, t0);
  for (int i = 0; i < 20; ++i) state.record(E{E::PromptStarted{std::string(150, 'p')}}, t0 + 1s);
  EXPECT_EQ(state.view().last_seq, 21u);
  EXPECT_EQ(state.view().prompt, (PromptView{21, false}));
  EXPECT_EQ(state.next_seq(), 22u);
  EXPECT_LE(state.log().bytes(), 1000u);
  EXPECT_GT(state.log().dropped(), 0u);
  EXPECT_EQ(state.log().size() + state.log().dropped(), 21u);
  // A read lists what is left, in order, ending with the newest.
  auto read = state.read("s", {"m", ""}, config::AgentKind::Opencode);
  ASSERT_FALSE(read.events.empty());
  for (std::size_t i = 1; i < read.events.size(); ++i) EXPECT_EQ(read.events[i].seq, read.events[i - 1].seq + 1);
  EXPECT_EQ(read.events.back().seq, 21u);
  EXPECT_EQ(read.view.last_seq, 21u);
}

}  // namespace
}  // namespace relay::plugins::opencode_acp::acp
