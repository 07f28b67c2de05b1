#include "plugins/opencode_acp/acp/event.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace relay::plugins::opencode_acp::acp {
namespace {

using E = AgentControlEvent;
using Scope = AgentPath::Scope;

std::string text_of(const auto& record) {
  auto text = json::to_text(record);
  EXPECT_TRUE(text) << text.error().message();
  return text.value_or("<failed>");
}

ConfigOption model_option() {
  return ConfigOption{"model", "Model", "The model", "model",
                      ConfigControl{ConfigControl::Select{
                          "fast", ConfigChoices{ConfigChoices::Ungrouped{{{"fast", "Fast", std::nullopt},
                                                                          {"deep", "Deep", "Slower"}}}}}}};
}

ConfigOption grouped_option() {
  return ConfigOption{"effort", "Effort", std::nullopt, "custom_thing",
                      ConfigControl{ConfigControl::Select{
                          "hi", ConfigChoices{ConfigChoices::Grouped{{{"g1", "Group", {{"hi", "High", std::nullopt}}}}}}}}};
}

ToolCallPatch full_patch() {
  ToolCallPatch p;
  p.tool_call_id = "call_1";
  p.title = "Edit a.rs";
  p.name = "edit";
  p.kind = ToolKind::Edit;
  p.status = ToolCallStatus::InProgress;
  p.content = std::vector<ToolContent>{
      {ToolContent::Diff{{Scope::Mount, "src/a.rs"}, "old", "new"}},
      {ToolContent::Diff{{Scope::Host, "/etc/hosts"}, std::nullopt, "x"}},
      {ToolContent::Terminal{"term_1"}},
      {ToolContent::Content{ContentPart{ContentPart::Text{"done"}}}}};
  p.locations = std::vector<ToolLocation>{{{Scope::Mount, ""}, std::nullopt}, {{Scope::Mount, "b.rs"}, 12}};
  p.raw_input = json::Value::parse(R"({"z":1,"a":[true,null]})");
  return p;
}

struct Case {
  E event;
  std::string_view json;
};

TEST(AgentControlEvent, EveryKindIsWrittenByteForByte) {
  const Case cases[] = {
      {{E::SessionOpened{"ses_1", OpenMode::New, std::nullopt, AgentFeatures{}, {}, std::nullopt}},
       R"({"type":"session_opened","session_id":"ses_1","mode":"new","capabilities":{"load":false,"list":false,"close":false},"config_options":[]})"},
      {{E::SessionOpened{"ses_2", OpenMode::Load, AgentInfo{"opencode", "OpenCode", "1.0.0"},
                         AgentFeatures{true, false, true}, {model_option(), grouped_option()},
                         ModeState{"build", {{"build", "Build", std::nullopt}, {"plan", "Plan", "Read only"}}}}},
       R"({"type":"session_opened","session_id":"ses_2","mode":"load","agent":{"name":"opencode","title":"OpenCode","version":"1.0.0"},)"
       R"("capabilities":{"load":true,"list":false,"close":true},"config_options":[)"
       R"({"id":"model","name":"Model","description":"The model","category":"model","control":{"type":"select","current_value":"fast",)"
       R"("choices":{"kind":"ungrouped","options":[{"value":"fast","name":"Fast"},{"value":"deep","name":"Deep","description":"Slower"}]}}},)"
       R"({"id":"effort","name":"Effort","category":"custom_thing","control":{"type":"select","current_value":"hi",)"
       R"("choices":{"kind":"grouped","groups":[{"group":"g1","name":"Group","options":[{"value":"hi","name":"High"}]}]}}}],)"
       R"("modes":{"current_mode_id":"build","available_modes":[{"id":"build","name":"Build"},{"id":"plan","name":"Plan","description":"Read only"}]}})"},
      {{E::HistoryReplayStarted{}}, R"({"type":"history_replay_started"})"},
      {{E::HistoryReplayFinished{}}, R"({"type":"history_replay_finished"})"},
      {{E::PromptStarted{"fix \"the\" bug\n"}}, R"({"type":"prompt_started","text":"fix \"the\" bug\n"})"},
      {{E::CancelRequested{18446744073709551615u}}, R"({"type":"cancel_requested","prompt_seq":18446744073709551615})"},
      {{E::PromptFinished{4, StopReason::MaxTurnRequests}},
       R"({"type":"prompt_finished","prompt_seq":4,"stop_reason":"max_turn_requests"})"},
      {{E::PromptFailed{4, PromptError{PromptError::Rpc{-32603, "Internal error: {\n  \"x\": 1\n}"}}}},
       R"({"type":"prompt_failed","prompt_seq":4,"error":{"kind":"rpc","code":-32603,"message":"Internal error: {\n  \"x\": 1\n}"}})"},
      {{E::PromptFailed{5, PromptError{PromptError::Undecodable{"the agent's answer to session/prompt could not be read: x"}}}},
       R"({"type":"prompt_failed","prompt_seq":5,"error":{"kind":"undecodable","error":"the agent's answer to session/prompt could not be read: x"}})"},
      {{E::PromptFailed{6, PromptError{PromptError::AgentExited{}}}},
       R"({"type":"prompt_failed","prompt_seq":6,"error":{"kind":"agent_exited"}})"},
      {{E::AgentExited{false, AcpExit{}}},
       R"({"type":"agent_exited","expected":false,"exit":{"code":null,"signal":null,"stderr_tail":""}})"},
      {{E::AgentExited{true, AcpExit{std::nullopt, 9, "killed\n\xEF\xBF\xBD"}}},
       R"({"type":"agent_exited","expected":true,"exit":{"code":null,"signal":9,"stderr_tail":"killed\n)"
       "\xEF\xBF\xBD"
       R"("}})"},
      {{E::AgentExited{true, AcpExit{-1, std::nullopt, ""}}},
       R"({"type":"agent_exited","expected":true,"exit":{"code":-1,"signal":null,"stderr_tail":""}})"},
      {{E::SessionClosed{}}, R"({"type":"session_closed"})"},
      {{E::UserMessageChunk{{std::nullopt, ContentPart{ContentPart::Text{"hi"}}}}},
       R"({"type":"user_message_chunk","content":{"type":"text","text":"hi"}})"},
      {{E::AgentMessageChunk{{"msg_1", ContentPart{ContentPart::Image{"image/png", "file:///a.png"}}}}},
       R"({"type":"agent_message_chunk","message_id":"msg_1","content":{"type":"image","mime_type":"image/png","uri":"file:///a.png"}})"},
      {{E::AgentMessageChunk{{"msg_1", ContentPart{ContentPart::Audio{"audio/wav"}}}}},
       R"({"type":"agent_message_chunk","message_id":"msg_1","content":{"type":"audio","mime_type":"audio/wav"}})"},
      {{E::AgentThoughtChunk{{std::nullopt, ContentPart{ContentPart::ResourceLink{"file:///r", "r", "R", "text/plain"}}}}},
       R"({"type":"agent_thought_chunk","content":{"type":"resource_link","uri":"file:///r","name":"r","title":"R","mime_type":"text/plain"}})"},
      {{E::AgentThoughtChunk{{std::nullopt, ContentPart{ContentPart::ResourceLink{"u", "n", std::nullopt, std::nullopt}}}}},
       R"({"type":"agent_thought_chunk","content":{"type":"resource_link","uri":"u","name":"n"}})"},
      {{E::UserMessageChunk{{std::nullopt, ContentPart{ContentPart::Resource{"file:///t", "text/x", "body"}}}}},
       R"({"type":"user_message_chunk","content":{"type":"resource","uri":"file:///t","mime_type":"text/x","text":"body"}})"},
      {{E::UserMessageChunk{{std::nullopt, ContentPart{ContentPart::Resource{"file:///b", std::nullopt, std::nullopt}}}}},
       R"({"type":"user_message_chunk","content":{"type":"resource","uri":"file:///b"}})"},
      {{E::UserMessageChunk{{std::nullopt, ContentPart{ContentPart::Unsupported{}}}}},
       R"({"type":"user_message_chunk","content":{"type":"unsupported"}})"},
      {{E::ToolCall{ToolCallView{"call_1", "Read", std::nullopt, ToolKind::Read, ToolCallStatus::Pending, {}, {}, std::nullopt}}},
       R"({"type":"tool_call","tool_call_id":"call_1","title":"Read","kind":"read","status":"pending","content":[],"locations":[]})"},
      {{E::ToolCall{ToolCallView{"call_2", "Run", "bash", ToolKind::Execute, ToolCallStatus::Failed,
                                 {{ToolContent::Terminal{"t1"}}}, {{{Scope::Host, "relative/x"}, 3}},
                                 json::Value::parse(R"({"cmd":"ls","args":[]})")}}},
       R"({"type":"tool_call","tool_call_id":"call_2","title":"Run","name":"bash","kind":"execute","status":"failed",)"
       R"("content":[{"type":"terminal","terminal_id":"t1"}],"locations":[{"path":{"scope":"host","path":"relative/x"},"line":3}],)"
       R"("raw_input":{"cmd":"ls","args":[]}})"},
      {{E::ToolCallUpdate{ToolCallPatch{"call_1", {}, {}, {}, {}, {}, {}, {}}}},
       R"({"type":"tool_call_update","tool_call_id":"call_1"})"},
      {{E::ToolCallUpdate{ToolCallPatch{"call_1", {}, {}, {}, ToolCallStatus::Completed, std::vector<ToolContent>{}, {}, {}}}},
       R"({"type":"tool_call_update","tool_call_id":"call_1","status":"completed","content":[]})"},
      {{E::ToolCallUpdate{full_patch()}},
       R"({"type":"tool_call_update","tool_call_id":"call_1","title":"Edit a.rs","name":"edit","kind":"edit","status":"in_progress",)"
       R"("content":[{"type":"diff","path":{"scope":"mount","path":"src/a.rs"},"old_text":"old","new_text":"new"},)"
       R"({"type":"diff","path":{"scope":"host","path":"/etc/hosts"},"new_text":"x"},{"type":"terminal","terminal_id":"term_1"},)"
       R"({"type":"content","content":{"type":"text","text":"done"}}],)"
       R"("locations":[{"path":{"scope":"mount","path":""}},{"path":{"scope":"mount","path":"b.rs"},"line":12}],)"
       R"("raw_input":{"z":1,"a":[true,null]}})"},
      {{E::Plan{{{"Read", PlanEntryPriority::High, PlanEntryStatus::Completed},
                 {"Write", PlanEntryPriority::Low, PlanEntryStatus::InProgress}}}},
       R"({"type":"plan","entries":[{"content":"Read","priority":"high","status":"completed"},)"
       R"({"content":"Write","priority":"low","status":"in_progress"}]})"},
      {{E::Plan{}}, R"({"type":"plan","entries":[]})"},
      {{E::AvailableCommandsUpdate{{{"init", "Create AGENTS.md", std::nullopt}, {"review", "Review", "a branch"}}}},
       R"({"type":"available_commands_update","commands":[{"name":"init","description":"Create AGENTS.md"},)"
       R"({"name":"review","description":"Review","input_hint":"a branch"}]})"},
      {{E::CurrentModeUpdate{"plan"}}, R"({"type":"current_mode_update","mode_id":"plan"})"},
      {{E::ConfigOptionUpdate{{ConfigOption{"think", "Think", std::nullopt, std::nullopt,
                                            ConfigControl{ConfigControl::Boolean{true}}}}}},
       R"({"type":"config_option_update","config_options":[{"id":"think","name":"Think","control":{"type":"boolean","current_value":true}}]})"},
      {{E::SessionInfoUpdate{std::optional<std::string>(), std::nullopt}}, R"({"type":"session_info_update","title":null})"},
      {{E::SessionInfoUpdate{std::nullopt, std::nullopt}}, R"({"type":"session_info_update"})"},
      {{E::SessionInfoUpdate{std::optional<std::string>("Fix it"), std::optional<std::string>("2025-01-31T08:15:02Z")}},
       R"({"type":"session_info_update","title":"Fix it","updated_at":"2025-01-31T08:15:02Z"})"},
      {{E::UsageUpdate{1200, 200000, std::nullopt}}, R"({"type":"usage_update","used":1200,"size":200000})"},
      {{E::UsageUpdate{1, 2, Cost{40.0, "USD"}}},
       R"({"type":"usage_update","used":1,"size":2,"cost":{"amount":40.0,"currency":"USD"}})"},
      {{E::UsageUpdate{1, 2, Cost{0.1234, "EUR"}}},
       R"({"type":"usage_update","used":1,"size":2,"cost":{"amount":0.1234,"currency":"EUR"}})"},
      {{E::PermissionRequested{PermissionRequest{RequestId::number(4), ToolCallPatch{"call_1", "Write", {}, {}, {}, {}, {}, {}},
                                                 {{"allow", "Allow", PermissionOptionKind::AllowOnce},
                                                  {"always", "Always", PermissionOptionKind::AllowAlways},
                                                  {"no", "No", PermissionOptionKind::RejectOnce},
                                                  {"never", "Never", PermissionOptionKind::RejectAlways}}}}},
       R"({"type":"permission_requested","request_id":4,"tool_call":{"tool_call_id":"call_1","title":"Write"},"options":[)"
       R"({"option_id":"allow","name":"Allow","kind":"allow_once"},{"option_id":"always","name":"Always","kind":"allow_always"},)"
       R"({"option_id":"no","name":"No","kind":"reject_once"},{"option_id":"never","name":"Never","kind":"reject_always"}]})"},
      {{E::PermissionRequested{PermissionRequest{RequestId::text("4"), ToolCallPatch{"c", {}, {}, {}, {}, {}, {}, {}}, {}}}},
       R"({"type":"permission_requested","request_id":"4","tool_call":{"tool_call_id":"c"},"options":[]})"},
      {{E::PermissionResolved{RequestId::number(4), PermissionResolution{PermissionResolution::Selected{"allow"}}}},
       R"({"type":"permission_resolved","request_id":4,"resolution":{"outcome":"selected","option_id":"allow"}})"},
      {{E::PermissionResolved{RequestId::text("r"), PermissionResolution{PermissionResolution::Cancelled{}}}},
       R"({"type":"permission_resolved","request_id":"r","resolution":{"outcome":"cancelled"}})"},
      {{E::PermissionResolved{RequestId::null(), PermissionResolution{PermissionResolution::Withdrawn{}}}},
       R"({"type":"permission_resolved","request_id":null,"resolution":{"outcome":"withdrawn"}})"},
      {{E::PermissionResolved{RequestId::number(-1), PermissionResolution{PermissionResolution::AgentExited{}}}},
       R"({"type":"permission_resolved","request_id":-1,"resolution":{"outcome":"agent_exited"}})"},
      {{E::FrameUndecodable{FrameKind::Line, "the line is not valid JSON-RPC: x"}},
       R"({"type":"frame_undecodable","frame":"line","error":"the line is not valid JSON-RPC: x"})"},
      {{E::FrameUndecodable{FrameKind::SessionUpdate, "e"}}, R"({"type":"frame_undecodable","frame":"session_update","error":"e"})"},
      {{E::FrameUndecodable{FrameKind::PermissionRequest, "e"}},
       R"({"type":"frame_undecodable","frame":"permission_request","error":"e"})"},
      {{E::FrameUndecodable{FrameKind::Response, "e"}}, R"({"type":"frame_undecodable","frame":"response","error":"e"})"},
  };
  std::vector<bool> seen(std::variant_size_v<E::Kind>);
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.event), c.json);
    EXPECT_EQ(c.json.substr(0, 9 + c.event.type().size()), std::string(R"({"type":")") + std::string(c.event.type()));
    seen[c.event.kind.index()] = true;
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "kind " << i << " is not pinned";
}

TEST(AgentControlEvent, HostPathsThatAreNotUtf8CannotBeWritten) {
  E event{E::ToolCallUpdate{ToolCallPatch{"c", {}, {}, {}, {}, {},
                                          std::vector<ToolLocation>{{{Scope::Host, "/srv/\xff"}, std::nullopt}}, {}}}};
  auto text = json::to_text(event);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
  auto envelope = json::to_text(AgentControlEnvelope{1, {}, event});
  ASSERT_FALSE(envelope);
  EXPECT_EQ(envelope.error().message(), "path contains invalid UTF-8 characters");
}

TEST(AgentControlEvent, MessageChunksAreReachableAcrossTheirThreeKinds) {
  E user{E::UserMessageChunk{{"m", ContentPart{ContentPart::Text{"a"}}}}};
  E agent{E::AgentMessageChunk{{"m", ContentPart{ContentPart::Text{"a"}}}}};
  E thought{E::AgentThoughtChunk{{std::nullopt, ContentPart{ContentPart::Text{"a"}}}}};
  for (E* e : {&user, &agent, &thought}) ASSERT_NE(e->message_chunk(), nullptr);
  user.message_chunk()->message_id = "n";
  EXPECT_EQ(std::get<E::UserMessageChunk>(user.kind).chunk.message_id, "n");
  EXPECT_EQ(E{E::Plan{}}.message_chunk(), nullptr);
  EXPECT_NE(user, agent);  // same chunk, different kinds
}

TEST(AgentControlEnvelope, WritesSeqAtEventWithShortestExactFraction) {
  using namespace std::chrono;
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
    const util::UtcTime at = util::UtcTime{sys_days{year{2025} / January / 31} + 8h + 15min + 2s} + c.sub;
    AgentControlEnvelope e{42, at, {E::SessionClosed{}}};
    EXPECT_EQ(json::to_text(e).value(),
              std::string(R"({"seq":42,"at":")") + c.at + R"(","event":{"type":"session_closed"}})");
  }
}

TEST(AgentControlEnvelope, CopiesAreDeep) {
  AgentControlEnvelope a{3, util::UtcTime{std::chrono::milliseconds(1500)}, E{E::ToolCallUpdate{full_patch()}}};
  AgentControlEnvelope b = a;
  EXPECT_EQ(a, b);
  std::get<E::ToolCallUpdate>(b.event.kind).patch.locations->clear();
  (*std::get<E::ToolCallUpdate>(b.event.kind).patch.raw_input)["z"] = 2;
  EXPECT_NE(a, b);
  EXPECT_EQ(text_of(a), text_of(AgentControlEnvelope{3, util::UtcTime{std::chrono::milliseconds(1500)},
                                                       E{E::ToolCallUpdate{full_patch()}}}));
  EXPECT_EQ(text_of(a).substr(0, 41), R"({"seq":3,"at":"1970-01-01T00:00:01.500Z",)");
}

}  // namespace
}  // namespace relay::plugins::opencode_acp::acp
