#include "plugins/opencode_acp/acp/jsonrpc.hpp"

#include <gtest/gtest.h>

namespace relay::plugins::opencode_acp::acp {
namespace {

namespace P = protocol;

// A classified line in one text: "request 3 session/update {}", "notification ...",
// "result 3 {}", "error 3 -32603 Internal error", or "invalid <message>".
std::string classify(std::string_view line) {
  auto in = Inbound::parse(line);
  if (!in) return "invalid " + in.error().message();
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Inbound::Request>)
          return "request " + m.id.display() + " " + m.method.debug() + " " + std::string(m.params);
        else if constexpr (std::is_same_v<T, Inbound::Notification>)
          return "notification " + m.method.debug() + " " + std::string(m.params);
        else if (auto* e = std::get_if<RpcError>(&m.outcome))
          return "error " + m.id.display() + " " + std::to_string(e->code) + " " + e->display();
        else
          return "result " + m.id.display() + " " + std::string(std::get<std::string_view>(m.outcome));
      },
      in->kind);
}

TEST(InboundParse, ClassifiesTheAgentsLines) {
  struct Case {
    std::string_view line;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", "result 3 {}"},
      {R"({"id":3})", "result 3 null"},
      {R"({"id":3,"result":{},"error":{"code":-32603,"message":"Internal error"}})",
       "error 3 -32603 Internal error"},
      {R"({"id":"7","error":{"code":1,"message":"","data":null}})", "error 7 1 1"},
      {R"({"id":"7","error":{"code":1,"message":"m","data":[true]}})", "error 7 1 m: [\n  true\n]"},
      {R"({"id":null,"method":"session/update","params":{}})", "notification SessionUpdate {}"},
      {R"({"method":"session/update"})", "notification SessionUpdate null"},
      {R"({"method":"$/cancel_request","params": {"requestId": 4} })", "notification CancelRequest {\"requestId\": 4}"},
      {R"({"jsonrpc":"1.0","id":"a","method":"session/request_permission","params":{ "x" : "\u00e9" }})",
       R"(request a RequestPermission { "x" : "\u00e9" })"},
      {R"({"id":1,"method":"Session/update","params":[1, 2]})", R"(request 1 Unsupported("Session/update") [1, 2])"},
      {R"({"id":-9223372036854775808,"method":"fs/read_text_file","params":null})",
       R"(request -9223372036854775808 Unsupported("fs/read_text_file") null)"},
      {R"({"id":2,"result":"\u00e9\n","params":{"ignored":1},"extra":{"x":[}]}})",
       "invalid the line is not valid JSON-RPC: expected value at line 1 column 66"},
      {R"({"id":2,"result":"\u00e9\n","params":{"ignored":1},"extra":{"x":[]}})", R"(result 2 "\u00e9\n")"},
      {R"([5, null, null, {"a": 1}])", R"(result 5 {"a": 1})"},
      {R"( {"id":6} )", "result 6 null"},
      {R"({"jsonrpc":"2.0"})", "invalid the message has neither a method nor an id"},
      {R"({"result":{},"error":null})", "invalid the message has neither a method nor an id"},
      {R"({"method":7})",
       "invalid the line is not valid JSON-RPC: data did not match any variant of untagged enum AgentMethod at line "
       "1 column 11"},
      {R"({"id":1.5})", "invalid the line is not valid JSON-RPC: data did not match any variant of untagged enum "
                        "RequestId at line 1 column 9"},
      {R"({"id":1e0})", "invalid the line is not valid JSON-RPC: data did not match any variant of untagged enum "
                        "RequestId at line 1 column 9"},
      {R"({"id":9223372036854775808})", "invalid the line is not valid JSON-RPC: data did not match any variant of "
                                        "untagged enum RequestId at line 1 column 25"},
      {R"({"id":true})", "invalid the line is not valid JSON-RPC: data did not match any variant of untagged enum "
                         "RequestId at line 1 column 10"},
      {"", "invalid the line is not valid JSON-RPC: EOF while parsing a value at line 1 column 0"},
      {" \t ", "invalid the line is not valid JSON-RPC: EOF while parsing a value at line 1 column 3"},
      {R"({"id":1}{"id":2})", "invalid the line is not valid JSON-RPC: trailing characters at line 1 column 9"},
      {R"({"id":1,"id":2})", "invalid the line is not valid JSON-RPC: duplicate field `id` at line 1 column 12"},
      {R"({"params":1,"method":"session/update","params":2})",
       "invalid the line is not valid JSON-RPC: duplicate field `params` at line 1 column 46"},
      {R"("x")", "invalid the line is not valid JSON-RPC: invalid type: string \"x\", expected struct InboundFrame at "
                 "line 1 column 3"},
      {R"({"id":1,"error":{"code":"x","message":"m"}})",
       "invalid the line is not valid JSON-RPC: invalid type: string \"x\", expected i32 at line 1 column 27"},
      {R"({"id":1,"error":{"message":"m"}})",
       "invalid the line is not valid JSON-RPC: missing field `code` at line 1 column 31"},
      {"not json", "invalid the line is not valid JSON-RPC: expected ident at line 1 column 2"},
      {"<html>", "invalid the line is not valid JSON-RPC: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.line), c.expected) << c.line;
}

TEST(InboundParse, ParamsAndResultAreViewsOfTheLine) {
  std::string line = R"({"id":1,"method":"session/update","params":{"a" : [1]}})";
  auto in = Inbound::parse(line);
  ASSERT_TRUE(in);
  auto& request = std::get<Inbound::Request>(in->kind);
  EXPECT_EQ(request.params, R"({"a" : [1]})");
  EXPECT_EQ(request.params.data(), line.data() + line.find("{\"a\""));
}

TEST(InboundError, DebugForms) {
  auto bad = Inbound::parse("{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().debug(), R"(Json(ReadError { description: "EOF while parsing an object", line: 1, column: 1 }))");
  EXPECT_EQ(Inbound::parse("{}").error().debug(), "Unaddressed");
}

TEST(AgentMethod, RecognisesThreeMethodsExactly) {
  EXPECT_EQ(AgentMethod::from("session/update").kind, AgentMethod::Kind::SessionUpdate);
  EXPECT_EQ(AgentMethod::from("session/request_permission").kind, AgentMethod::Kind::RequestPermission);
  EXPECT_EQ(AgentMethod::from("$/cancel_request").kind, AgentMethod::Kind::CancelRequest);
  auto other = AgentMethod::from("session/update ");
  EXPECT_EQ(other.kind, AgentMethod::Kind::Unsupported);
  EXPECT_EQ(other.text(), "session/update ");
  EXPECT_EQ(AgentMethod::from("session/request_permission").text(), "session/request_permission");
  EXPECT_EQ(AgentMethod::from("x\"y").debug(), R"(Unsupported("x\"y"))");
}

P::ContentBlock text_block(std::string text) { return P::ContentBlock{P::TextContent{std::move(text)}}; }

TEST(JsonRpcWriters, WriteEachMessageInItsMemberOrder) {
  auto initialize = P::InitializeRequest{1, {}, P::Implementation{"quorvane-relay", std::nullopt, "0.1.0"}};
  struct Case {
    Result<std::string> text;
    std::string_view expected;
  };
  const Case cases[] = {
      {jsonrpc::request(0, initialize),
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":)"
       R"({"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},)"
       R"("clientInfo":{"name":"quorvane-relay","version":"0.1.0"}}})"},
      {jsonrpc::request(1, P::NewSessionRequest{"/m/proj dir"}),
       R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/m/proj dir","mcpServers":[]}})"},
      {jsonrpc::request(1, P::LoadSessionRequest{"/m", "ses_1"}),
       R"({"jsonrpc":"2.0","id":1,"method":"session/load","params":{"mcpServers":[],"cwd":"/m","sessionId":"ses_1"}})"},
      {jsonrpc::request(2, P::PromptRequest{"ses_1", {text_block("fix \"it\"\n")}}),
       R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":"ses_1","prompt":)"
       R"([{"type":"text","text":"fix \"it\"\n"}]}})"},
      {jsonrpc::request(3, P::CloseSessionRequest{"ses_1"}),
       R"({"jsonrpc":"2.0","id":3,"method":"session/close","params":{"sessionId":"ses_1"}})"},
      {jsonrpc::request(5, P::ListSessionsRequest{"/m", std::nullopt}),
       R"({"jsonrpc":"2.0","id":5,"method":"session/list","params":{"cwd":"/m"}})"},
      {jsonrpc::request(1, P::ListSessionsRequest{"/m", "next-2"}),
       R"({"jsonrpc":"2.0","id":1,"method":"session/list","params":{"cwd":"/m","cursor":"next-2"}})"},
      {jsonrpc::request(6, P::SetSessionConfigOptionRequest{"s", "model", std::string("fast")}),
       R"({"jsonrpc":"2.0","id":6,"method":"session/set_config_option","params":)"
       R"({"sessionId":"s","configId":"model","value":"fast"}})"},
      {jsonrpc::request(7, P::SetSessionConfigOptionRequest{"s", "think", true}),
       R"({"jsonrpc":"2.0","id":7,"method":"session/set_config_option","params":)"
       R"({"sessionId":"s","configId":"think","type":"boolean","value":true}})"},
      {jsonrpc::request(P::RequestId::text("quorvane-relay-title"), P::PromptRequest{"s", {text_block("/rename T")}}),
       R"({"jsonrpc":"2.0","id":"quorvane-relay-title","method":"session/prompt","params":)"
       R"({"sessionId":"s","prompt":[{"type":"text","text":"/rename T"}]}})"},
      {jsonrpc::notification(kCancelMethod, P::CancelNotification{"ses_1"}),
       R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"ses_1"}})"},
      {jsonrpc::response(P::RequestId::number(9), method_not_found()),
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found"}})"},
      {jsonrpc::response(P::RequestId::text("req-1"), method_not_found()),
       R"({"jsonrpc":"2.0","id":"req-1","error":{"code":-32601,"message":"Method not found"}})"},
      {jsonrpc::response(P::RequestId::number(4), invalid_params()),
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Invalid params"}})"},
      {jsonrpc::response(P::RequestId::number(4), request_cancelled()),
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32800,"message":"Request cancelled"}})"},
      {jsonrpc::response(P::RequestId::null(), RpcError{1, "m", json::Value::parse(R"({"b":2,"a":1})")}),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"m","data":{"b":2,"a":1}}})"},
      {jsonrpc::response(P::RequestId::number(7), P::RequestPermissionResponse{P::RequestPermissionResponse::Selected{"allow"}}),
       R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"selected","optionId":"allow"}}})"},
      {jsonrpc::response(P::RequestId::text("p"), P::RequestPermissionResponse{P::RequestPermissionResponse::Cancelled{}}),
       R"({"jsonrpc":"2.0","id":"p","result":{"outcome":{"outcome":"cancelled"}}})"},
      {jsonrpc::response(P::RequestId::number(8), nullptr), R"({"jsonrpc":"2.0","id":8,"result":null})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.text) << c.text.error().message();
    EXPECT_EQ(*c.text, c.expected);
  }
}

TEST(JsonRpcWriters, FailWhereJsonCannotExpressARecord) {
  auto bad_path = jsonrpc::request(1, P::NewSessionRequest{"/m/\xff"});
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(encode_error(bad_path.error()).message(),
            "a message for the agent could not be encoded: path contains invalid UTF-8 characters");

  auto image = jsonrpc::request(2, P::PromptRequest{"s", {P::ContentBlock{P::ImageContent{"image/png", {}}}}});
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message(), "only text content can be sent to the agent");
}

TEST(AcpCallDecode, ReadsTheAnswerOrReportsTheMethod) {
  const ResponseOutcome null_result = std::string_view("null");
  auto undecodable = [&]<class R>(R) {
    auto d = decode<R>(null_result);
    return d ? std::string("<ok>") : d.error().message();
  };
  EXPECT_EQ(undecodable(P::InitializeRequest{}),
            "the agent's answer to initialize could not be read: invalid type: null, expected struct "
            "InitializeResponse at line 1 column 4");
  EXPECT_EQ(undecodable(P::NewSessionRequest{}).rfind("the agent's answer to session/new could not be read: ", 0), 0u);
  EXPECT_EQ(undecodable(P::LoadSessionRequest{}).rfind("the agent's answer to session/load could not be read: ", 0), 0u);
  EXPECT_EQ(undecodable(P::PromptRequest{}).rfind("the agent's answer to session/prompt could not be read: ", 0), 0u);
  EXPECT_EQ(undecodable(P::ListSessionsRequest{}).rfind("the agent's answer to session/list could not be read: ", 0), 0u);
  EXPECT_EQ(undecodable(P::SetSessionConfigOptionRequest{})
                .rfind("the agent's answer to session/set_config_option could not be read: ", 0),
            0u);
  EXPECT_TRUE(decode<P::CloseSessionRequest>(null_result));

  const ResponseOutcome refused = RpcError{-32603, "Internal error", std::nullopt};
  auto rpc = decode<P::CloseSessionRequest>(refused);
  ASSERT_FALSE(rpc);
  ASSERT_TRUE(rpc.error().is<AcpError::Rpc>());
  EXPECT_EQ(rpc.error().message(), "the agent refused session/close: Internal error");
  EXPECT_EQ(decode<P::ListSessionsRequest>(refused).error().message(),
            "the agent refused session/list: Internal error");

  auto finished = decode<P::PromptRequest>(ResponseOutcome(std::string_view(R"({"stopReason":"cancelled","_meta":{}})")));
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(finished->stop_reason, P::StopReason::Cancelled);
  auto wrong = decode<P::PromptRequest>(ResponseOutcome(std::string_view(R"({"stopReason":"done"})")));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is<AcpError::Undecodable>());
  EXPECT_EQ(wrong.error().get<AcpError::Undecodable>()->source.description,
            "unknown variant `done`, expected one of `end_turn`, `max_tokens`, `max_turn_requests`, `refusal`, "
            "`cancelled`");
}

TEST(OutgoingFrame, ReadsMethodAndParamsOfTheRelaysLines) {
  auto frame = OutgoingFrame::read(R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":"s"}})");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->method, "session/prompt");
  EXPECT_EQ(frame->params, std::optional<std::string_view>(R"({"sessionId":"s"})"));

  auto bare = OutgoingFrame::read(R"({"id":1,"result":null})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->method);
  EXPECT_FALSE(bare->params);

  for (std::string_view bad : {R"(["session/new"])", R"({"method":1})", R"({"method":"a","method":"b"})", "", "{"})
    EXPECT_FALSE(OutgoingFrame::read(bad)) << bad;
}

}  // namespace
}  // namespace relay::plugins::opencode_acp::acp
