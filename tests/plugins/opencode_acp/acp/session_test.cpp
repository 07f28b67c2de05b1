#include "plugins/opencode_acp/acp/session.hpp"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

namespace relay::plugins::opencode_acp::acp {
namespace {

using E = AgentControlEvent;
using namespace std::chrono_literals;

std::string text_of(const auto& record) {
  auto text = json::to_text(record);
  EXPECT_TRUE(text) << text.error().message();
  return text.value_or("<failed>");
}

E text_chunk(std::string text) { return E{E::AgentMessageChunk{{"m1", ContentPart{ContentPart::Text{std::move(text)}}}}}; }

PermissionRequest permission(RequestId id) {
  return PermissionRequest{std::move(id), ToolCallPatch{"call_1", "Write a.rs", {}, {}, {}, {}, {}, {}},
                           {{"allow", "Allow", PermissionOptionKind::AllowOnce}}};
}

ModeState modes() { return ModeState{"build", {{"build", "Build", std::nullopt}, {"plan", "Plan", std::nullopt}}}; }

ConfigOption think(bool on) {
  return ConfigOption{"think", "Think", std::nullopt, std::nullopt, ConfigControl{ConfigControl::Boolean{on}}};
}

// A session opened with modes and an option, prompting (prompt 2), titled, with
// permission requests 7 (a number) and "7" (a text) pending; last event 5.
SessionView busy_view() {
  SessionView v;
  v.apply(E{E::SessionOpened{"ses_1", OpenMode::New, AgentInfo{"fake", std::nullopt, "1.0"}, AgentFeatures{true, true, true},
                             {think(false)}, modes()}},
          1);
  v.apply(E{E::PromptStarted{"hi"}}, 2);
  v.apply(E{E::SessionInfoUpdate{std::optional<std::string>("Title"), std::optional<std::string>("2025-01-01T00:00:00Z")}}, 3);
  v.apply(E{E::PermissionRequested{permission(RequestId::number(7))}}, 4);
  v.apply(E{E::PermissionRequested{permission(RequestId::text("7"))}}, 5);
  return v;
}

struct FoldCase {
  const char* name;
  E event;
  std::function<void(SessionView&)> expect;  // the change besides `last_seq`
};

TEST(SessionView, FoldsEveryKindOfEvent) {
  const AcpExit exit{std::nullopt, 9, "bye"};
  const FoldCase cases[] = {
      {"session_opened resets the open state",
       E{E::SessionOpened{"ses_1", OpenMode::Load, std::nullopt, AgentFeatures{false, true, false}, {}, std::nullopt}},
       [](SessionView& v) {
         v.status = SessionStatus::Idle;
         v.open_mode = OpenMode::Load;
         v.agent.reset();
         v.capabilities = AgentFeatures{false, true, false};
         v.config_options.clear();
         v.modes.reset();
       }},
      {"prompt_started", E{E::PromptStarted{"again"}}, [](SessionView& v) { v.prompt = PromptView{10, false}; }},
      {"cancel_requested of the running prompt", E{E::CancelRequested{2}},
       [](SessionView& v) { v.prompt->cancel_requested = true; }},
      {"cancel_requested of another prompt", E{E::CancelRequested{3}}, [](SessionView&) {}},
      {"prompt_finished of the running prompt", E{E::PromptFinished{2, StopReason::EndTurn}},
       [](SessionView& v) {
         v.prompt.reset();
         v.status = SessionStatus::Idle;
       }},
      {"prompt_finished of another prompt", E{E::PromptFinished{9, StopReason::EndTurn}}, [](SessionView&) {}},
      {"prompt_failed of the running prompt", E{E::PromptFailed{2, PromptError{PromptError::AgentExited{}}}},
       [](SessionView& v) {
         v.prompt.reset();
         v.status = SessionStatus::Idle;
       }},
      {"prompt_failed of another prompt", E{E::PromptFailed{1, PromptError{PromptError::AgentExited{}}}},
       [](SessionView&) {}},
      {"agent_exited", E{E::AgentExited{false, exit}},
       [&](SessionView& v) {
         v.status = SessionStatus::Exited;
         v.prompt.reset();
         v.exit = exit;
       }},
      {"session_closed keeps the prompt", E{E::SessionClosed{}}, [](SessionView& v) { v.status = SessionStatus::Closed; }},
      {"available_commands_update", E{E::AvailableCommandsUpdate{{{"init", "Init", "args"}}}},
       [](SessionView& v) { v.available_commands = {{"init", "Init", "args"}}; }},
      {"current_mode_update with modes", E{E::CurrentModeUpdate{"plan"}},
       [](SessionView& v) { v.modes->current_mode_id = "plan"; }},
      {"config_option_update", E{E::ConfigOptionUpdate{{think(true), think(false)}}},
       [](SessionView& v) { v.config_options = {think(true), think(false)}; }},
      {"session_info_update: title null, time not sent",
       E{E::SessionInfoUpdate{std::optional<std::string>(), std::nullopt}}, [](SessionView& v) { v.title.reset(); }},
      {"session_info_update: title not sent, time text",
       E{E::SessionInfoUpdate{std::nullopt, std::optional<std::string>("2025-02-02T00:00:00Z")}},
       [](SessionView& v) { v.updated_at = "2025-02-02T00:00:00Z"; }},
      {"session_info_update: nothing sent", E{E::SessionInfoUpdate{}}, [](SessionView&) {}},
      {"usage_update with cost", E{E::UsageUpdate{5, 100, Cost{0.5, "USD"}}},
       [](SessionView& v) { v.usage = UsageView{5, 100, Cost{0.5, "USD"}}; }},
      {"usage_update without cost", E{E::UsageUpdate{6, 100, std::nullopt}},
       [](SessionView& v) { v.usage = UsageView{6, 100, std::nullopt}; }},
      {"permission_requested appends", E{E::PermissionRequested{permission(RequestId::null())}},
       [](SessionView& v) { v.pending_permissions.push_back(permission(RequestId::null())); }},
      {"permission_resolved of the number 7 leaves the text 7",
       E{E::PermissionResolved{RequestId::number(7), PermissionResolution{PermissionResolution::Cancelled{}}}},
       [](SessionView& v) { v.pending_permissions.erase(v.pending_permissions.begin()); }},
      {"permission_resolved of the text 7 leaves the number 7",
       E{E::PermissionResolved{RequestId::text("7"), PermissionResolution{PermissionResolution::Withdrawn{}}}},
       [](SessionView& v) { v.pending_permissions.pop_back(); }},
      {"permission_resolved of no entry",
       E{E::PermissionResolved{RequestId::number(8), PermissionResolution{PermissionResolution::AgentExited{}}}},
       [](SessionView&) {}},
      {"history_replay_started", E{E::HistoryReplayStarted{}}, [](SessionView&) {}},
      {"history_replay_finished", E{E::HistoryReplayFinished{}}, [](SessionView&) {}},
      {"user_message_chunk", E{E::UserMessageChunk{{"m", ContentPart{ContentPart::Text{"a"}}}}}, [](SessionView&) {}},
      {"agent_message_chunk", text_chunk("a"), [](SessionView&) {}},
      {"agent_thought_chunk", E{E::AgentThoughtChunk{{std::nullopt, ContentPart{ContentPart::Text{"a"}}}}},
       [](SessionView&) {}},
      {"tool_call",
       E{E::ToolCall{ToolCallView{"c", "Read", std::nullopt, ToolKind::Read, ToolCallStatus::Pending, {}, {}, std::nullopt}}},
       [](SessionView&) {}},
      {"tool_call_update", E{E::ToolCallUpdate{ToolCallPatch{"c", {}, {}, {}, {}, {}, {}, {}}}}, [](SessionView&) {}},
      {"plan", E{E::Plan{}}, [](SessionView&) {}},
      {"frame_undecodable", E{E::FrameUndecodable{FrameKind::Line, "bad"}}, [](SessionView&) {}},
  };
  std::vector<bool> seen(std::variant_size_v<E::Kind>);
  for (const auto& c : cases) {
    SessionView view = busy_view();
    SessionView expected = view;
    expected.last_seq = 10;
    c.expect(expected);
    view.apply(c.event, 10);
    EXPECT_EQ(view, expected) << c.name;
    seen[c.event.kind.index()] = true;
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "kind " << i << " has no fold case";
}

TEST(SessionView, FoldsOnTheStatesThatAreNotPrompting) {
  // A mode change while no modes are known creates none.
  SessionView fresh;
  fresh.apply(E{E::CurrentModeUpdate{"plan"}}, 1);
  EXPECT_EQ(fresh.modes, std::nullopt);
  EXPECT_EQ(fresh.last_seq, 1u);

  // A prompt's end after the close has begun leaves the status closed.
  SessionView closing = busy_view();
  closing.apply(E{E::SessionClosed{}}, 6);
  closing.apply(E{E::PromptFinished{2, StopReason::Cancelled}}, 7);
  EXPECT_EQ(closing.status, SessionStatus::Closed);
  EXPECT_EQ(closing.prompt, std::nullopt);

  // The end of a close: exited, then closed.
  SessionView closed = busy_view();
  closed.apply(E{E::AgentExited{true, AcpExit{0, std::nullopt, ""}}}, 6);
  closed.apply(E{E::SessionClosed{}}, 7);
  EXPECT_EQ(closed.status, SessionStatus::Closed);
  EXPECT_EQ(closed.prompt, std::nullopt);
  EXPECT_EQ(closed.exit, (AcpExit{0, std::nullopt, ""}));
  EXPECT_EQ(closed.last_seq, 7u);

  // Two entries with one id both go; a second cancel keeps the flag.
  SessionView twice = busy_view();
  twice.apply(E{E::PermissionRequested{permission(RequestId::number(7))}}, 6);
  twice.apply(E{E::CancelRequested{2}}, 7);
  twice.apply(E{E::CancelRequested{2}}, 8);
  twice.apply(E{E::PermissionResolved{RequestId::number(7), PermissionResolution{PermissionResolution::Cancelled{}}}}, 9);
  ASSERT_EQ(twice.pending_permissions.size(), 1u);
  EXPECT_EQ(twice.pending_permissions[0].request_id, RequestId::text("7"));
  EXPECT_EQ(twice.prompt, (PromptView{2, true}));
}

SessionCwd work_cwd() { return SessionCwd{"work", "src/app"}; }

TEST(SessionRead, AFreshSessionIsWrittenWithItsEmptyLists) {
  SessionState state;
  EXPECT_EQ(text_of(state.read("ses_1", work_cwd(), config::AgentKind::Opencode)),
            R"({"session_id":"ses_1","cwd":{"mount":"work","path":"src/app"},"agent_kind":"opencode","status":"idle",)"
            R"("capabilities":{"load":false,"list":false,"close":false},"config_options":[],"available_commands":[],)"
            R"("pending_permissions":[],"last_seq":0,"events":[]})");
  EXPECT_EQ(text_of(state.summary("ses_1", work_cwd(), config::AgentKind::Omp)),
            R"({"session_id":"ses_1","cwd":{"mount":"work","path":"src/app"},"agent_kind":"omp","status":"idle",)"
            R"("pending_permissions":0})");
}

TEST(SessionRead, EveryMemberIsWrittenInItsPlace) {
  const util::UtcTime t0{std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + 8h};
  SessionState state;
  state.record(E{E::SessionOpened{"ses_1", OpenMode::New, AgentInfo{"fake", "Fake", "1.0"}, AgentFeatures{true, false, true},
                                  {think(false)}, modes()}},
               t0);
  state.record(E{E::PromptStarted{"hi"}}, t0 + 1ms);
  state.record(E{E::SessionInfoUpdate{std::optional<std::string>("Title"), std::optional<std::string>("yesterday")}}, t0 + 2s);
  state.record(E{E::UsageUpdate{5, 100, Cost{0.5, "USD"}}}, t0 + 3s);
  state.record(E{E::AvailableCommandsUpdate{{{"init", "Init", std::nullopt}}}}, t0 + 4s);
  state.record(E{E::PermissionRequested{permission(RequestId::number(7))}}, t0 + 5s);
  state.record(E{E::PermissionRequested{permission(RequestId::text("x"))}}, t0 + 6s);
  state.record(E{E::CancelRequested{2}}, t0 + 7s);
  state.record(E{E::AgentExited{false, AcpExit{1, std::nullopt, "oops"}}}, t0 + 8s);

  const std::string permission_7 =
      R"({"request_id":7,"tool_call":{"tool_call_id":"call_1","title":"Write a.rs"},)"
      R"("options":[{"option_id":"allow","name":"Allow","kind":"allow_once"}]})";
  const std::string permission_x =
      R"({"request_id":"x","tool_call":{"tool_call_id":"call_1","title":"Write a.rs"},)"
      R"("options":[{"option_id":"allow","name":"Allow","kind":"allow_once"}]})";
  const std::string opened =
      R"({"type":"session_opened","session_id":"ses_1","mode":"new","agent":{"name":"fake","title":"Fake","version":"1.0"},)"
      R"("capabilities":{"load":true,"list":false,"close":true},)"
      R"("config_options":[{"id":"think","name":"Think","control":{"type":"boolean","current_value":false}}],)"
      R"("modes":{"current_mode_id":"build","available_modes":[{"id":"build","name":"Build"},{"id":"plan","name":"Plan"}]}})";
  // The agent ended: no prompt, the exit record, status exited.
  EXPECT_EQ(text_of(state.read("ses_1", work_cwd(), config::AgentKind::Opencode)),
            R"({"session_id":"ses_1","cwd":{"mount":"work","path":"src/app"},"agent_kind":"opencode","status":"exited",)"
            R"("open_mode":"new","agent":{"name":"fake","title":"Fake","version":"1.0"},)"
            R"("capabilities":{"load":true,"list":false,"close":true},"title":"Title","updated_at":"yesterday",)"
            R"("config_options":[{"id":"think","name":"Think","control":{"type":"boolean","current_value":false}}],)"
            R"("modes":{"current_mode_id":"build","available_modes":[{"id":"build","name":"Build"},{"id":"plan","name":"Plan"}]},)"
            R"("usage":{"used":5,"size":100,"cost":{"amount":0.5,"currency":"USD"}},)"
            R"("available_commands":[{"name":"init","description":"Init"}],)"
            R"("pending_permissions":[)" + permission_7 + "," + permission_x + R"(],)"
            R"("exit":{"code":1,"signal":null,"stderr_tail":"oops"},"last_seq":9,"events":[)"
            R"({"seq":1,"at":"2025-01-31T08:00:00Z","event":)" + opened + R"(},)"
            R"({"seq":2,"at":"2025-01-31T08:00:00.001Z","event":{"type":"prompt_started","text":"hi"}},)"
            R"({"seq":3,"at":"2025-01-31T08:00:02Z","event":{"type":"session_info_update","title":"Title","updated_at":"yesterday"}},)"
            R"({"seq":4,"at":"2025-01-31T08:00:03Z","event":{"type":"usage_update","used":5,"size":100,"cost":{"amount":0.5,"currency":"USD"}}},)"
            R"({"seq":5,"at":"2025-01-31T08:00:04Z","event":{"type":"available_commands_update","commands":[{"name":"init","description":"Init"}]}},)"
            R"({"seq":6,"at":"2025-01-31T08:00:05Z","event":{"type":"permission_requested",)" + permission_7.substr(1) + "},"
            R"({"seq":7,"at":"2025-01-31T08:00:06Z","event":{"type":"permission_requested",)" + permission_x.substr(1) + "},"
            R"({"seq":8,"at":"2025-01-31T08:00:07Z","event":{"type":"cancel_requested","prompt_seq":2}},)"
            R"({"seq":9,"at":"2025-01-31T08:00:08Z","event":{"type":"agent_exited","expected":false,"exit":{"code":1,"signal":null,"stderr_tail":"oops"}}}]})");
  // Two permissions pending, no prompt running.
  EXPECT_EQ(text_of(state.summary("ses_1", work_cwd(), config::AgentKind::Opencode)),
            R"({"session_id":"ses_1","cwd":{"mount":"work","path":"src/app"},"agent_kind":"opencode","status":"exited",)"
            R"("title":"Title","updated_at":"yesterday","pending_permissions":2})");
}

TEST(SessionRead, APromptInFlightShowsInBothViews) {
  SessionState state;
  state.record(E{E::SessionOpened{}}, {});
  state.record(E{E::PromptStarted{"hi"}}, {});
  state.record(E{E::CancelRequested{2}}, {});
  const std::string read = text_of(state.read("s", {"m", ""}, config::AgentKind::Opencode));
  EXPECT_NE(read.find(R"("available_commands":[],"prompt":{"prompt_seq":2,"cancel_requested":true},"pending_permissions":[])"),
            std::string::npos)
      << read;
  EXPECT_EQ(text_of(state.summary("s", {"m", ""}, config::AgentKind::Opencode)),
            R"({"session_id":"s","cwd":{"mount":"m","path":""},"agent_kind":"opencode","status":"prompting",)"
            R"("prompt_seq":2,"pending_permissions":0})");
}

TEST(SessionState, NumbersEventsFromOneAndFoldsThemBeforeLogging) {
  SessionState state;
  EXPECT_EQ(state.next_seq(), 1u);
  const util::UtcTime at{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1}};
  auto first = state.record(E{E::SessionOpened{}}, at);
  auto second = state.record(E{E::PromptStarted{"go"}}, at + 1s);
  EXPECT_EQ(first, (AgentControlEnvelope{1, at, E{E::SessionOpened{}}}));
  EXPECT_EQ(second, (AgentControlEnvelope{2, at + 1s, E{E::PromptStarted{"go"}}}));
  EXPECT_EQ(state.next_seq(), 3u);
  EXPECT_EQ(state.view().last_seq, 2u);
  EXPECT_EQ(state.view().prompt, (PromptView{2, false}));
  ASSERT_EQ(state.log().size(), 2u);
  EXPECT_EQ(state.log()[1], second);
}

struct CwdReadCase {
  std::string_view json;
  std::optional<SessionCwd> cwd;  // or the message
  std::string_view message;
};

TEST(SessionCwd, IsReadWithTheRecordsMessages) {
  const CwdReadCase cases[] = {
      {R"({"mount":"work","path":"a/b"})", SessionCwd{"work", "a/b"}, ""},
      {R"({"path":"","mount":"w"})", SessionCwd{"w", ""}, ""},
      {R"(["work","src"])", SessionCwd{"work", "src"}, ""},
      {R"({"mount":"w"})", std::nullopt, "missing field `path` at line 1 column 13"},
      {R"({"path":"p"})", std::nullopt, "missing field `mount` at line 1 column 12"},
      {R"({"mount":"w","mount":"v","path":"p"})", std::nullopt, "duplicate field `mount` at line 1 column 20"},
      {R"({"mount":"w","path":"p","depth":1})", std::nullopt,
       "unknown field `depth`, expected `mount` or `path` at line 1 column 31"},
      {R"(["work"])", std::nullopt, "invalid length 1, expected struct SessionCwd with 2 elements at line 1 column 8"},
      {R"([])", std::nullopt, "invalid length 0, expected struct SessionCwd with 2 elements at line 1 column 2"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct SessionCwd at line 1 column 4"},
      {R"("work")", std::nullopt, "invalid type: string \"work\", expected struct SessionCwd at line 1 column 6"},
      {R"({"mount":1,"path":"p"})", std::nullopt, "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"mount":"w","path":null})", std::nullopt, "invalid type: null, expected a string at line 1 column 24"},
  };
  for (const auto& c : cases) {
    auto read = json::from_text<SessionCwd>(c.json);
    if (c.cwd) {
      ASSERT_TRUE(read) << c.json << ": " << read.error().message();
      EXPECT_EQ(*read, *c.cwd) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error().message(), c.message) << c.json;
    }
  }
}

TEST(SessionCwd, FromAResolvedPathJoinsItsPartsWithSlashes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"src", "src"},
      {"src/app", "src/app"},
      {"src//app///lib", "src/app/lib"},
      {"src/app/", "src/app"},
      {"src/./app", "src/app"},
      {"./src", "./src"},
      {"bad\xff/x", "bad\xEF\xBF\xBD/x"},
      {"a b/c\\d", "a b/c\\d"},  // a backslash is part of a name here
  };
  for (const auto& [relative, path] : cases) {
    filesystem::ResolvedMountPath dir{"work", "/srv/work", std::string(relative), "/srv/work", false};
    EXPECT_EQ(SessionCwd::from(dir), (SessionCwd{"work", std::string(path)})) << relative;
  }
}

}  // namespace
}  // namespace relay::plugins::opencode_acp::acp
