#include <gtest/gtest.h>

#include "plugins/opencode_acp/acp/event.hpp"
#include "plugins/opencode_acp/acp/protocol.hpp"

namespace relay::plugins::opencode_acp::acp {
namespace {

namespace fs = std::filesystem;
const fs::path kRoot = "/work/proj";

// The event JSON of one "session/update" whose update is `update`.
std::string converted(std::string_view update, const fs::path& root = kRoot) {
  auto params = protocol::from_json<protocol::SessionNotification>(
      std::string(R"({"sessionId":"ses_1","update":)") + std::string(update) + "}");
  if (!params) return "unreadable: " + params.error().message();
  auto event = AgentControlEvent::from_update(std::move(params->update), root);
  auto text = json::to_text(event);
  return text ? *text : "unwritable: " + text.error().message();
}

struct Case {
  std::string_view update;
  std::string_view event;
};

TEST(FromUpdate, EveryKindYieldsItsEvent) {
  const Case cases[] = {
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hi","annotations":{"audience":["user"]},"_meta":{}}})",
       R"({"type":"user_message_chunk","content":{"type":"text","text":"hi"}})"},
      {R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"image","data":"iVBOR","mimeType":"image/png","uri":"file:///a.png"}})",
       R"({"type":"agent_message_chunk","message_id":"m1","content":{"type":"image","mime_type":"image/png","uri":"file:///a.png"}})"},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"iVBOR","mimeType":"image/png"}})",
       R"({"type":"agent_message_chunk","content":{"type":"image","mime_type":"image/png"}})"},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"audio","data":"UklG","mimeType":"audio/wav"}})",
       R"({"type":"agent_thought_chunk","content":{"type":"audio","mime_type":"audio/wav"}})"},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"resource_link","uri":"file:///r","name":"r","title":"R","description":"d","mimeType":"text/plain","size":12}})",
       R"({"type":"agent_thought_chunk","content":{"type":"resource_link","uri":"file:///r","name":"r","title":"R","mime_type":"text/plain"}})"},
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"resource","resource":{"uri":"file:///t","mimeType":"text/x","text":"body"}}})",
       R"({"type":"user_message_chunk","content":{"type":"resource","uri":"file:///t","mime_type":"text/x","text":"body"}})"},
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"resource","resource":{"uri":"file:///b","mimeType":"application/zip","blob":"UEsDB"}}})",
       R"({"type":"user_message_chunk","content":{"type":"resource","uri":"file:///b","mime_type":"application/zip"}})"},
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"resource","resource":{"uri":"file:///b","blob":"UEsDB"}}})",
       R"({"type":"user_message_chunk","content":{"type":"resource","uri":"file:///b"}})"},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Edit","kind":"edit","status":"in_progress",)"
       R"("content":[{"type":"diff","path":"/work/proj/src/a.rs","oldText":"a","newText":"b"},)"
       R"({"type":"content","content":{"type":"text","text":"ok"}},{"type":"terminal","terminalId":"t1"}],)"
       R"("locations":[{"path":"/work/proj","line":3},{"path":"/elsewhere/x"}],"rawInput":{"path":"src/a.rs","n":[1]},"rawOutput":{"ok":true}})",
       R"({"type":"tool_call","tool_call_id":"c1","title":"Edit","kind":"edit","status":"in_progress","content":[)"
       R"({"type":"diff","path":{"scope":"mount","path":"src/a.rs"},"old_text":"a","new_text":"b"},)"
       R"({"type":"content","content":{"type":"text","text":"ok"}},{"type":"terminal","terminal_id":"t1"}],)"
       R"("locations":[{"path":{"scope":"mount","path":""},"line":3},{"path":{"scope":"host","path":"/elsewhere/x"}}],)"
       R"("raw_input":{"path":"src/a.rs","n":[1]}})"},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c2","title":"Think","rawOutput":"x","name":"reason"})",
       R"({"type":"tool_call","tool_call_id":"c2","title":"Think","name":"reason","kind":"other","status":"pending","content":[],"locations":[]})"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1"})", R"({"type":"tool_call_update","tool_call_id":"c1"})"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","content":[],"rawOutput":{"r":1}})",
       R"({"type":"tool_call_update","tool_call_id":"c1","status":"completed","content":[]})"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","title":"T","name":"n","kind":"fetch","locations":[{"path":"/work/proj/./a/../b.rs","line":1}],"rawInput":[1]})",
       R"({"type":"tool_call_update","tool_call_id":"c1","title":"T","name":"n","kind":"fetch","locations":[{"path":{"scope":"mount","path":"b.rs"},"line":1}],"raw_input":[1]})"},
      {R"({"sessionUpdate":"plan","entries":[{"content":"Read","priority":"high","status":"pending","_meta":{}},{"content":"bad"}]})",
       R"({"type":"plan","entries":[{"content":"Read","priority":"high","status":"pending"}]})"},
      {R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"init","description":"Init"},{"name":"review","description":"Review","input":{"hint":"branch"}}]})",
       R"({"type":"available_commands_update","commands":[{"name":"init","description":"Init"},{"name":"review","description":"Review","input_hint":"branch"}]})"},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})",
       R"({"type":"current_mode_update","mode_id":"plan"})"},
      {R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"m","name":"Model","type":"select","currentValue":"a","options":[{"value":"a","name":"A"}]},)"
       R"({"id":"t","name":"Think","description":"d","category":"thought_level","type":"boolean","currentValue":false}]})",
       R"({"type":"config_option_update","config_options":[{"id":"m","name":"Model","control":{"type":"select","current_value":"a",)"
       R"("choices":{"kind":"ungrouped","options":[{"value":"a","name":"A"}]}}},{"id":"t","name":"Think","description":"d",)"
       R"("category":"thought_level","control":{"type":"boolean","current_value":false}}]})"},
      {R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"m","name":"Model","type":"select","currentValue":"a","options":[{"group":"g","name":"G","options":[{"value":"a","name":"A","description":"x"}]}]}]})",
       R"({"type":"config_option_update","config_options":[{"id":"m","name":"Model","control":{"type":"select","current_value":"a",)"
       R"("choices":{"kind":"grouped","groups":[{"group":"g","name":"G","options":[{"value":"a","name":"A","description":"x"}]}]}}}]})"},
      {R"({"sessionUpdate":"session_info_update","title":null})", R"({"type":"session_info_update","title":null})"},
      {R"({"sessionUpdate":"session_info_update","title":"T","updatedAt":"2025-01-31T08:15:02Z"})",
       R"({"type":"session_info_update","title":"T","updated_at":"2025-01-31T08:15:02Z"})"},
      {R"({"sessionUpdate":"session_info_update","title":3,"updatedAt":null})",
       R"({"type":"session_info_update","updated_at":null})"},
      {R"({"sessionUpdate":"usage_update","used":10,"size":100})", R"({"type":"usage_update","used":10,"size":100})"},
      {R"({"sessionUpdate":"usage_update","used":10,"size":100,"cost":{"amount":0.25,"currency":"USD"}})",
       R"({"type":"usage_update","used":10,"size":100,"cost":{"amount":0.25,"currency":"USD"}})"},
      {R"({"sessionUpdate":"usage_update","used":10,"size":100,"cost":{"amount":3}})", R"({"type":"usage_update","used":10,"size":100})"},
  };
  for (const auto& c : cases) EXPECT_EQ(converted(c.update), c.event) << c.update;
}

TEST(AgentPathFromHost, TellsPathsInsideTheMountRelativeToItsRoot) {
  struct PathCase {
    std::string_view reported;
    std::string_view root;
    AgentPath::Scope scope;
    std::string_view path;
  };
  using S = AgentPath::Scope;
  const PathCase cases[] = {
      {"/work/proj/src/a.rs", "/work/proj", S::Mount, "src/a.rs"},
      {"/work/proj/./src/../b.rs", "/work/proj", S::Mount, "b.rs"},
      {"/work/proj", "/work/proj", S::Mount, ""},
      {"/work/proj/", "/work/proj", S::Mount, ""},
      {"/work//proj///src//a.rs", "/work/proj", S::Mount, "src/a.rs"},
      {"/work/proj/src/..", "/work/proj", S::Mount, ""},
      {"/work/proj/../other/x.rs", "/work/proj", S::Host, "/work/proj/../other/x.rs"},
      {"/work/projects/x", "/work/proj", S::Host, "/work/projects/x"},
      {"/work/Proj/x", "/work/proj", S::Host, "/work/Proj/x"},
      {"src/a.rs", "/work/proj", S::Host, "src/a.rs"},
      {"./work/proj/a", "/work/proj", S::Host, "./work/proj/a"},
      {"/../../work/proj/a", "/work/proj", S::Mount, "a"},
      {"/work/../work/proj/a/b", "/work/proj", S::Mount, "a/b"},
      {"/work/proj/a\xff.rs", "/work/proj", S::Mount, "a\xEF\xBF\xBD.rs"},
      {"/etc/\xff", "/work/proj", S::Host, "/etc/\xff"},
      {"/work/proj/sub/x", "/work/proj/", S::Mount, "sub/x"},
      {"/a/b", "/", S::Mount, "a/b"},
      {"/", "/", S::Mount, ""},
      {"/work/proj/x", "/work/./proj", S::Mount, "x"},
  };
  for (const auto& c : cases) {
    auto p = AgentPath::from_host(c.reported, c.root);
    EXPECT_EQ(p.scope, c.scope) << c.reported << " in " << c.root;
    EXPECT_EQ(p.path, c.path) << c.reported << " in " << c.root;
  }
}

TEST(FromAcp, AgentInfoAndFeaturesOfTheHandshake) {
  auto answer = protocol::from_json<protocol::InitializeResponse>(
      R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,"sessionCapabilities":{"close":{}}},)"
      R"("agentInfo":{"name":"omp","version":"2.0","_meta":{}}})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(AgentFeatures::from(answer->agent_capabilities), (AgentFeatures{true, false, true}));
  EXPECT_EQ(json::to_text(AgentInfo::from(std::move(*answer->agent_info))).value(), R"({"name":"omp","version":"2.0"})");
}

TEST(FromAcp, PermissionToolCallsOptionsAndModes) {
  auto request = protocol::from_json<protocol::RequestPermissionRequest>(
      R"({"sessionId":"s","toolCall":{"toolCallId":"c","title":"Write b","kind":"edit","status":"pending",)"
      R"("content":[{"type":"diff","path":"/work/proj/b","newText":"x"}],"rawOutput":1},)"
      R"("options":[{"optionId":"ok","name":"Allow","kind":"allow_once","_meta":{}},{"optionId":"no","name":"Reject","kind":"reject_once"}]})");
  ASSERT_TRUE(request) << request.error().message();
  PermissionRequest pending{RequestId::number(4), ToolCallPatch::from_acp(std::move(request->tool_call), kRoot), {}};
  for (auto& o : request->options) pending.options.push_back(PermissionChoice::from(std::move(o)));
  EXPECT_EQ(json::to_text(pending).value(),
            R"({"request_id":4,"tool_call":{"tool_call_id":"c","title":"Write b","kind":"edit","status":"pending",)"
            R"("content":[{"type":"diff","path":{"scope":"mount","path":"b"},"new_text":"x"}]},)"
            R"("options":[{"option_id":"ok","name":"Allow","kind":"allow_once"},{"option_id":"no","name":"Reject","kind":"reject_once"}]})");

  auto created = protocol::from_json<protocol::NewSessionResponse>(
      R"({"sessionId":"s","modes":{"currentModeId":"b","availableModes":[{"id":"b","name":"Build","description":"All tools"}]},)"
      R"("configOptions":[{"id":"x","name":"X","type":"boolean","currentValue":true}]})");
  ASSERT_TRUE(created);
  auto modes = ModeState::from(std::move(*created->modes));
  EXPECT_EQ(json::to_text(modes).value(),
            R"({"current_mode_id":"b","available_modes":[{"id":"b","name":"Build","description":"All tools"}]})");
  auto options = ConfigOption::from_acp_list(std::move(*created->config_options));
  EXPECT_EQ(json::to_text(options).value(),
            R"([{"id":"x","name":"X","control":{"type":"boolean","current_value":true}}])");
}

}  // namespace
}  // namespace relay::plugins::opencode_acp::acp
