#include "plugins/opencode_acp/wire.hpp"

#include <gtest/gtest.h>

#include "api/json.hpp"
#include "plugins/opencode_acp/extract.hpp"
#include "support/run.hpp"

namespace relay::plugins::opencode_acp::wire {
namespace {

using acp::protocol::RequestId;

// What the coding-agent routes answer for a body: the extractor's message.
template <class T>
std::string refusal(std::string_view body) {
  auto read = json::from_prefix<T>(body);
  if (read) return "<read>";
  return api::from_read_error(read.error()).message();
}

TEST(WireRequestTest, RecordsReadFromObjectsAndArrays) {
  auto prompt = json::from_prefix<PromptBody>(R"(["  hi  "])");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->text, "  hi  ");
  auto empty = json::from_prefix<PromptBody>(R"({"text":""})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");

  auto start = json::from_prefix<StartSessionRequest>(R"({"cwd":{"path":"a/b","mount":"work"}})");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->cwd, (acp::SessionCwd{"work", "a/b"}));
  auto open = json::from_prefix<OpenSessionRequest>(R"([["work",""]])");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->cwd, (acp::SessionCwd{"work", ""}));

  const std::pair<std::string_view, RequestId> ids[] = {
      {R"({"request_id":7,"option_id":"allow"})", RequestId::number(7)},
      {R"({"request_id":"7","option_id":"allow"})", RequestId::text("7")},
      {R"({"request_id":null,"option_id":"allow"})", RequestId::null()},
      {R"({"request_id":-9223372036854775808,"option_id":"allow"})", RequestId::number(INT64_MIN)},
      {R"([7,"allow"])", RequestId::number(7)},
  };
  for (const auto& [text, id] : ids) {
    auto body = json::from_prefix<PermissionBody>(text);
    ASSERT_TRUE(body) << text;
    EXPECT_EQ(body->request_id, id) << text;
    EXPECT_EQ(body->option_id, "allow");
  }

  const std::pair<std::string_view, ConfigValue> values[] = {
      {R"({"config_id":"model","value":{"type":"value_id","value":"deep"}})", {ConfigValue::ValueId{"deep"}}},
      {R"({"config_id":"model","value":{"value":"deep","type":"value_id"}})", {ConfigValue::ValueId{"deep"}}},
      {R"({"config_id":"think","value":{"type":"boolean","value":true}})", {ConfigValue::Boolean{true}}},
      {R"(["think",["boolean",false]])", {ConfigValue::Boolean{false}}},
      {R"(["model",["value_id","fast"]])", {ConfigValue::ValueId{"fast"}}},
  };
  for (const auto& [text, value] : values) {
    auto body = json::from_prefix<ConfigBody>(text);
    ASSERT_TRUE(body) << text << ": " << body.error().message();
    EXPECT_EQ(body->value, value) << text;
  }
  EXPECT_EQ(ConfigValue{ConfigValue::ValueId{"deep"}}.to_acp(), acp::protocol::SessionConfigValue(std::string("deep")));
  EXPECT_EQ(ConfigValue{ConfigValue::Boolean{true}}.to_acp(), acp::protocol::SessionConfigValue(true));
}

TEST(WireRequestTest, RefusalsCarryTheReadersMessages) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string_view body;
    std::string message;
  };
  const Case cases[] = {
      {refusal<PromptBody>, R"({"text":"a","mode":"x"})", "unknown field `mode`, expected `text` at line 1 column 18"},
      {refusal<PromptBody>, R"({})", "missing field `text` at line 1 column 2"},
      {refusal<PromptBody>, R"({"text":"a","text":"b"})", "duplicate field `text` at line 1 column 18"},
      {refusal<PromptBody>, R"({"text":5})", "text: invalid type: integer `5`, expected a string at line 1 column 9"},
      {refusal<PromptBody>, R"("hi")", "invalid type: string \"hi\", expected struct PromptBody at line 1 column 4"},
      {refusal<PromptBody>, R"([])", "invalid length 0, expected struct PromptBody with 1 element at line 1 column 2"},
      {refusal<PermissionBody>, R"([7])",
       "invalid length 1, expected struct PermissionBody with 2 elements at line 1 column 3"},
      {refusal<PermissionBody>, R"({"request_id":7.5,"option_id":"a"})",
       "request_id: data did not match any variant of untagged enum RequestId at line 1 column 17"},
      {refusal<PermissionBody>, R"({"option_id":"a"})", "missing field `request_id` at line 1 column 17"},
      {refusal<StartSessionRequest>, R"({"cwd":{"mount":"w","path":"","x":1}})",
       "cwd: unknown field `x`, expected `mount` or `path` at line 1 column 33"},
      {refusal<StartSessionRequest>, R"({"cwd":{"mount":"w","path":""},"extra":1})",
       "unknown field `extra`, expected `cwd` at line 1 column 38"},
      {refusal<ConfigBody>, R"({"config_id":"t","value":{"type":"boolean","value":"true"}})",
       "value: invalid type: string \"true\", expected a boolean at line 1 column 58"},
      {refusal<ConfigBody>, R"({"config_id":"t","value":{"type":"number","value":1}})",
       "value: unknown variant `number`, expected `value_id` or `boolean` at line 1 column 52"},
      {refusal<ConfigBody>, R"({"config_id":"t","value":{"type":"boolean","value":true,"why":1}})",
       "value: unknown field `why`, expected `value` at line 1 column 64"},
      {refusal<ConfigBody>, R"({"config_id":"t","value":{"value":true}})",
       "value: missing field `type` at line 1 column 39"},
      {refusal<ConfigBody>, R"({"config_id":"t","value":{"type":"boolean"}})",
       "value: missing field `value` at line 1 column 43"},
      {refusal<ConfigBody>, R"({"config_id":"t","value":{"type":true,"value":true}})",
       "value: invalid type: boolean `true`, expected variant identifier at line 1 column 51"},
      {refusal<ConfigBody>, R"({"config_id":"t","value":"deep"})",
       "value: invalid type: string \"deep\", expected internally tagged enum ConfigValue at line 1 column 31"},
      {refusal<ConfigBody>, R"(["t",[]])", "[1]: missing field `type` at line 1 column 7"},
      {refusal<ConfigBody>, R"(["t",["boolean"]])",
       "[1]: invalid length 0, expected struct variant ConfigValue::Boolean with 1 element at line 1 column 16"},
      {refusal<ConfigBody>, R"(["t",["value_id"]])",
       "[1]: invalid length 0, expected struct variant ConfigValue::ValueId with 1 element at line 1 column 17"},
      {refusal<ConfigBody>, R"(["t",["boolean",true,false]])",
       "[1]: invalid length 2, expected 1 element in sequence at line 1 column 27"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.message) << c.body;
}

TEST(WireRequestTest, TheExtractorAnswersInvalidRequestWithTheErrorBody) {
  http::Request req;
  req.method = "POST";
  req.headers.add("Content-Type", "text/plain");
  req.set_body(R"({"text":"hi"})");
  auto read = testing::run_sync(acp_json<PromptBody>(req));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().into_response().body,
            R"({"error":{"code":"invalid_request","message":"Expected request with `Content-Type: application/json`"}})");
  EXPECT_EQ(read.error().into_response().status, 400u);
}

TEST(WireQueryTest, StoredSessionsQueryReadsFormPairs) {
  struct Case {
    std::optional<std::string_view> query;
    std::expected<StoredSessionsQuery, std::string> read;
  };
  const Case cases[] = {
      {"mount=work", StoredSessionsQuery{"work", "", std::nullopt}},
      {"mount=w%20x&path=a+b%2Fc&cursor=", StoredSessionsQuery{"w x", "a b/c", ""}},
      {"cursor=c%3D1&mount=work&&path=src", StoredSessionsQuery{"work", "src", "c=1"}},
      {"mount=%FF", StoredSessionsQuery{"\xEF\xBF\xBD", "", std::nullopt}},
      {std::nullopt, std::unexpected("missing field `mount`")},
      {"path=src", std::unexpected("missing field `mount`")},
      {"mount=a&mount=b", std::unexpected("duplicate field `mount`")},
      {"mount=a&limit=5", std::unexpected("unknown field `limit`, expected one of `mount`, `path`, `cursor`")},
  };
  for (const auto& c : cases) EXPECT_EQ(StoredSessionsQuery::parse(c.query), c.read) << c.query.value_or("<none>");

  http::Request req;
  req.target = "/sessions?path=x";
  auto refused = acp_query<StoredSessionsQuery>(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().into_response().body,
            R"({"error":{"code":"invalid_request","message":"Failed to deserialize query string: missing field `mount`"}})");
}

TEST(WireResponseTest, RecordsWriteTheirMembersInOrderLeavingOutWhatIsAbsent) {
  StoredSessionPage page;
  EXPECT_EQ(json::to_text(page).value(), R"({"sessions":[]})");
  page.sessions.push_back(StoredSession{"s1", {acp::AgentPath::Scope::Mount, "src"}, config::AgentKind::Omp,
                                        std::nullopt, std::nullopt, false});
  page.sessions.push_back(StoredSession{"s2", {acp::AgentPath::Scope::Host, "/elsewhere"},
                                        config::AgentKind::Opencode, "T", "2025-01-31T08:15:02Z", true});
  page.next_cursor = "next";
  EXPECT_EQ(json::to_text(page).value(),
            R"({"sessions":[{"session_id":"s1","cwd":{"scope":"mount","path":"src"},"agent_kind":"omp",)"
            R"("running":false},{"session_id":"s2","cwd":{"scope":"host","path":"/elsewhere"},)"
            R"("agent_kind":"opencode","title":"T","updated_at":"2025-01-31T08:15:02Z","running":true}],)"
            R"("next_cursor":"next"})");
  EXPECT_EQ(json::to_text(CancelResponse{}).value(), R"({"prompt_seq":null})");
  EXPECT_EQ(json::to_text(CancelResponse{4}).value(), R"({"prompt_seq":4})");
  EXPECT_EQ(json::to_text(PromptAccepted{2}).value(), R"({"prompt_seq":2})");
  EXPECT_EQ(json::to_text(PermissionResolvedResponse{}).value(), R"({"resolved":true})");
  EXPECT_EQ(json::to_text(ClosedResponse{}).value(), R"({"closed":true})");
  EXPECT_EQ(json::to_text(RunningAgentsResponse{}).value(), R"({"agents":[]})");
  EXPECT_EQ(json::to_text(ConfigOptionsResponse{}).value(), R"({"config_options":[]})");
}

}  // namespace
}  // namespace relay::plugins::opencode_acp::wire
