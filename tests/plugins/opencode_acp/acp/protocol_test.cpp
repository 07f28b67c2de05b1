#include "plugins/opencode_acp/acp/protocol.hpp"

#include <gtest/gtest.h>

namespace relay::plugins::opencode_acp::acp::protocol {
namespace {

template <class T>
T read_ok(std::string_view text) {
  auto r = from_json<T>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
  return r.value_or(T{});
}

template <class T>
std::string read_error(std::string_view text) {
  auto r = from_json<T>(text);
  return r ? "<ok>" : r.error().message();
}

TEST(AcpProtocol, InitializeAnswerFallsBackToDefaultsWhereTheProtocolAllows) {
  auto full = read_ok<InitializeResponse>(
      R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,"promptCapabilities":{"image":true},)"
      R"("sessionCapabilities":{"list":{},"close":{"_meta":{}}},"_meta":{"x":1}},"authMethods":[{"id":"a"}],)"
      R"("agentInfo":{"name":"opencode","title":"OpenCode","version":"1.2.3"}})");
  EXPECT_EQ(full.protocol_version, 1);
  EXPECT_TRUE(full.agent_capabilities.load_session);
  EXPECT_TRUE(full.agent_capabilities.session_capabilities.list);
  EXPECT_TRUE(full.agent_capabilities.session_capabilities.close);
  EXPECT_EQ(full.agent_info, (Implementation{"opencode", "OpenCode", "1.2.3"}));

  // Wrong forms of lenient members become their defaults.
  auto odd = read_ok<InitializeResponse>(
      R"({"protocolVersion":2,"agentCapabilities":{"loadSession":"yes","sessionCapabilities":{"list":null,"close":true}},)"
      R"("agentInfo":{"name":"omp","title":7,"version":"0.9"}})");
  EXPECT_EQ(odd.protocol_version, 2);
  EXPECT_FALSE(odd.agent_capabilities.load_session);
  EXPECT_FALSE(odd.agent_capabilities.session_capabilities.list);
  EXPECT_FALSE(odd.agent_capabilities.session_capabilities.close);
  EXPECT_EQ(odd.agent_info, (Implementation{"omp", std::nullopt, "0.9"}));

  auto bare = read_ok<InitializeResponse>(R"({"protocolVersion":1,"agentCapabilities":[],"agentInfo":{"name":"x"}})");
  EXPECT_FALSE(bare.agent_capabilities.load_session);
  EXPECT_FALSE(bare.agent_info);

  EXPECT_EQ(read_error<InitializeResponse>("{}"), "missing field `protocolVersion` at line 1 column 2");
  EXPECT_EQ(read_error<InitializeResponse>(R"({"protocolVersion":"1"})"),
            "invalid type: string \"1\", expected u16 at line 1 column 22");
  EXPECT_EQ(read_error<InitializeResponse>(R"({"protocolVersion":70000})"),
            "invalid value: integer `70000`, expected u16 at line 1 column 24");
  EXPECT_EQ(read_error<InitializeResponse>(R"({"protocolVersion":1,"agentInfo":{"name":"x"})"),
            "EOF while parsing an object at line 1 column 45");
}

TEST(AcpProtocol, ListsSkipEntriesThatDoNotFit) {
  auto created = read_ok<NewSessionResponse>(
      R"({"sessionId":"ses_1","modes":{"currentModeId":"build","availableModes":[{"id":"build","name":"Build"},{"id":1}]},)"
      R"("configOptions":[{"id":"model","name":"Model","type":"select","currentValue":"a",)"
      R"("options":[{"value":"a","name":"A"}]},{"id":"broken","type":"select"},)"
      R"({"id":"think","name":"Think","type":"boolean","currentValue":true,"category":"thought_level"}]})");
  EXPECT_EQ(created.session_id, "ses_1");
  ASSERT_TRUE(created.modes);
  EXPECT_EQ(created.modes->available_modes.size(), 1u);
  ASSERT_TRUE(created.config_options);
  ASSERT_EQ(created.config_options->size(), 2u);
  EXPECT_EQ((*created.config_options)[0].id, "model");
  EXPECT_EQ((*created.config_options)[1].category, "thought_level");
  EXPECT_EQ(std::get<SessionConfigBoolean>((*created.config_options)[1].kind).current_value, true);

  auto listed = read_ok<ListSessionsResponse>(
      R"({"sessions":[{"sessionId":"a","cwd":"/w","title":null,"updatedAt":5},{"cwd":"/w"},)"
      R"({"sessionId":"b","cwd":"/w/x","title":"T","additionalDirectories":"?"}],"nextCursor":3})");
  EXPECT_EQ(listed.sessions, (std::vector<SessionInfo>{{"a", "/w", std::nullopt, std::nullopt}, {"b", "/w/x", "T", std::nullopt}}));
  EXPECT_FALSE(listed.next_cursor);
  EXPECT_EQ(read_ok<ListSessionsResponse>(R"({"sessions":{},"nextCursor":"c"})").next_cursor, "c");
  EXPECT_EQ(read_error<ListSessionsResponse>(R"({"nextCursor":"c"})"), "missing field `sessions` at line 1 column 18");

  EXPECT_EQ(read_error<SetSessionConfigOptionResponse>("{}"), "missing field `configOptions` at line 1 column 2");
  EXPECT_TRUE(read_ok<SetSessionConfigOptionResponse>(R"({"configOptions":null})").config_options.empty());
}

TEST(AcpProtocol, GroupedChoicesAndOptionKinds) {
  auto grouped = read_ok<SetSessionConfigOptionResponse>(
      R"({"configOptions":[{"id":"m","name":"M","type":"select","currentValue":"x","options":)"
      R"([{"group":"g","name":"G","options":[{"value":"x","name":"X","description":"d"},{"name":"no value"}]}]}]})");
  ASSERT_EQ(grouped.config_options.size(), 1u);
  const auto& select = std::get<SessionConfigSelect>(grouped.config_options[0].kind);
  const auto& groups = std::get<std::vector<SessionConfigSelectGroup>>(select.options.kind);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].options, (std::vector<SessionConfigSelectOption>{{"x", "X", "d"}}));

  struct Case {
    std::string_view option;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"id":"m","name":"M","currentValue":"x"})", "missing field `type`"},
      {R"({"id":"m","name":"M","type":"slider","currentValue":1})",
       "unknown variant `slider`, expected `select` or `boolean`"},
      {R"({"id":"m","name":"M","type":"boolean"})", "missing field `currentValue`"},
      {R"({"id":"m","name":"M","type":"boolean","currentValue":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"id":"m","name":"M","type":"select","currentValue":"x","options":[1]})",
       "data did not match any variant of untagged enum SessionConfigSelectOptions"},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"sessionUpdate":"config_option_update","configOptions":[)") +
                       std::string(c.option) + "]}";
    // One bad option is skipped in a list; read alone it tells why.
    auto update = read_ok<SessionNotification>(R"({"sessionId":"s","update":)" + text + "}");
    EXPECT_TRUE(std::get<ConfigOptionUpdate>(update.update.kind).config_options.empty()) << c.option;
    EXPECT_EQ(read_error<SessionConfigOption>(c.option), std::string(c.error) + " at line 1 column " +
                                                             std::to_string(c.option.size()))
        << c.option;
  }
}

TEST(AcpProtocol, SessionUpdatesAreTaggedAndTheirFaultsNamed) {
  struct Case {
    std::string_view params;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"sessionId":"s","update":{"sessionUpdate":"plan_update","entries":[]}})",
       "unknown variant `plan_update`, expected one of `user_message_chunk`, `agent_message_chunk`, "
       "`agent_thought_chunk`, `tool_call`, `tool_call_update`, `plan`, `available_commands_update`, "
       "`current_mode_update`, `config_option_update`, `session_info_update`, `usage_update` at line 1 column 70"},
      {R"({"sessionId":"s","update":{"content":{"type":"text","text":"x"}}})",
       "missing field `sessionUpdate` at line 1 column 64"},
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","sessionUpdate":"plan"}})",
       "duplicate field `sessionUpdate` at line 1 column 88"},
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"text":"x"}}})",
       "missing field `type` at line 1 column 88"},
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text"}}})",
       "missing field `text` at line 1 column 91"},
      {R"({"sessionId":"s","update":{"sessionUpdate":"usage_update","used":-1,"size":2}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 77"},
      {R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"t"}})",
       "missing field `title` at line 1 column 72"},
      {R"({"sessionId":"s","update":"plan"})",
       "invalid type: string \"plan\", expected internally tagged enum SessionUpdate at line 1 column 32"},
      {R"({"sessionId":"s"})", "missing field `update` at line 1 column 17"},
      {R"({"sessionId":"s","update":{"sessionUpdate":"plan","entries":[]})", "EOF while parsing an object at line 1 column 63"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<SessionNotification>(c.params), c.error) << c.params;
}

TEST(AcpProtocol, ToolCallsTakeTheProtocolsDefaultsAndDropRawBytes) {
  auto call = read_ok<SessionNotification>(
      R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"t","title":"Read","kind":"teleport",)"
      R"("content":[{"type":"content","content":{"type":"image","data":"AAAA","mimeType":"image/png"}},)"
      R"({"type":"session","sessionId":"x"},{"type":"diff","path":"/a","newText":"n","oldText":null}],)"
      R"("locations":"everywhere","rawOutput":{"big":true}}})");
  const auto& tool = std::get<ToolCall>(call.update.kind);
  EXPECT_EQ(tool.kind, ToolKind::Other);
  EXPECT_EQ(tool.status, ToolCallStatus::Pending);
  ASSERT_EQ(tool.content.size(), 2u);
  EXPECT_EQ(std::get<Content>(tool.content[0].kind).content.kind.index(), 1u);  // image, its data not kept
  EXPECT_EQ(std::get<Diff>(tool.content[1].kind), (Diff{"/a", std::nullopt, "n"}));
  EXPECT_TRUE(tool.locations.empty());
  EXPECT_FALSE(tool.raw_input);

  auto resource = read_ok<SessionNotification>(
      R"({"sessionId":"s","update":{"sessionUpdate":"user_message_chunk","messageId":9,"content":)"
      R"({"type":"resource","annotations":{"priority":1},"resource":{"uri":"file:///b","blob":"AA=="}}}})");
  const auto& chunk = std::get<SessionUpdate::UserMessageChunk>(resource.update.kind);
  EXPECT_FALSE(chunk.message_id);
  EXPECT_EQ(std::get<EmbeddedResource>(chunk.content.kind).resource.index(), 1u);

  EXPECT_EQ(read_error<SessionNotification>(
                R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":)"
                R"({"type":"resource","resource":{"uri":"file:///b"}}}})"),
            "data did not match any variant of untagged enum EmbeddedResourceResource at line 1 column 126");
  EXPECT_EQ(read_error<SessionNotification>(
                R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":)"
                R"({"type":"image","mimeType":"image/png"}}})"),
            "missing field `data` at line 1 column 115");
}

TEST(AcpProtocol, PermissionRequestsAndCancellations) {
  auto request = read_ok<RequestPermissionRequest>(
      R"({"sessionId":"s","toolCall":{"toolCallId":"t","status":"in_progress","content":null},)"
      R"("options":[{"optionId":"a","name":"Allow","kind":"allow_once"},{"optionId":"r","name":"No","kind":"reject_always"}]})");
  EXPECT_EQ(request.tool_call.status, ToolCallStatus::InProgress);
  EXPECT_FALSE(request.tool_call.content);
  EXPECT_EQ(request.options.size(), 2u);
  EXPECT_EQ(read_error<RequestPermissionRequest>(
                R"({"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[{"optionId":"a","name":"A","kind":"maybe"}]})"),
            "unknown variant `maybe`, expected one of `allow_once`, `allow_always`, `reject_once`, "
            "`reject_always` at line 1 column 100");

  EXPECT_EQ(read_ok<CancelRequestNotification>(R"({"requestId":4})").request_id, RequestId::number(4));
  EXPECT_EQ(read_ok<CancelRequestNotification>(R"({"requestId":"4"})").request_id, RequestId::text("4"));
  EXPECT_EQ(read_ok<CancelRequestNotification>(R"({"requestId":null})").request_id, RequestId::null());
  EXPECT_NE(RequestId::number(4), RequestId::text("4"));
  EXPECT_EQ(read_error<CancelRequestNotification>(R"({"requestId":[4]})"),
            "data did not match any variant of untagged enum RequestId at line 1 column 16");
}

TEST(AcpProtocol, ReadsBackThePromptTheRelaySent) {
  auto prompt = read_ok<PromptRequest>(
      R"({"sessionId":"s","prompt":[{"type":"text","text":"a"},{"type":"resource_link","uri":"u","name":"n"},)"
      R"({"type":"text","text":"b"}]})");
  EXPECT_EQ(prompt.session_id, "s");
  ASSERT_EQ(prompt.prompt.size(), 3u);
  EXPECT_EQ(std::get<TextContent>(prompt.prompt[2].kind).text, "b");
  EXPECT_EQ(read_error<PromptRequest>(R"({"sessionId":"s"})"), "missing field `prompt` at line 1 column 17");
}

}  // namespace
}  // namespace relay::plugins::opencode_acp::acp::protocol
