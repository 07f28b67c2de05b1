#include "dynamic_connector/messages.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "plugins/opencode_acp/acp/session_sink.hpp"

namespace relay::dynamic_connector {
namespace {

using namespace std::chrono;

events::RelayEvent sample_event() {
  const util::UtcTime at{sys_days{year{2025} / January / 31} + 8h + 15min + 2s};
  return plugins::opencode_acp::acp::relay_event(
      "ses_1", plugins::opencode_acp::acp::AgentControlEnvelope{
                 7, at, {plugins::opencode_acp::acp::AgentControlEvent::PromptStarted{"hi"}}});
}

TEST(WriteClientMessage, WritesEachKindCompactWithTypeFirst) {
  struct Case {
    ClientMessage message;
    std::string expected;
  };
  const Case cases[] = {
      {{ClientMessage::Hello{"relay_1", "machine-é", "ed25519", "0.1.0", json::Value::array()}},
       R"({"type":"hello","relay_identity_id":"relay_1","machine_id":"machine-é","public_key_alg":"ed25519",)"
       R"("version":"0.1.0","capabilities":[]})"},
      {{ClientMessage::Authenticate{"c2lnbmF0dXJl"}}, R"({"type":"authenticate","signature":"c2lnbmF0dXJl"})"},
      {{ClientMessage::Heartbeat{18446744073709551615u, "2025-03-01T08:15:30.250Z", json::Value::array()}},
       R"({"type":"heartbeat","session_generation":18446744073709551615,"sent_at":"2025-03-01T08:15:30.250Z",)"
       R"("capabilities":[]})"},
      {{ClientMessage::Response{"r1", 204, {}, ""}},
       R"({"type":"response","id":"r1","status":204,"headers":[],"body_base64":""})"},
      {{ClientMessage::Response{"r2", 200, {{"content-type", "application/json"}, {"x-n", ""}}, "e30="}},
       R"({"type":"response","id":"r2","status":200,"headers":[["content-type","application/json"],["x-n",""]],)"
       R"("body_base64":"e30="})"},
      {{ClientMessage::Error{"r3", "say \"hi\" \\ \n\t\x01\x1f\x7f/ ü😀"}},
       "{\"type\":\"error\",\"id\":\"r3\",\"message\":\"say \\\"hi\\\" \\\\ \\n\\t\\u0001\\u001f\x7f/ ü😀\"}"},
      {{ClientMessage::Event{sample_event()}},
       R"({"type":"event","event":{"type":"acp","session_id":"ses_1","envelope":{"seq":7,)"
       R"("at":"2025-01-31T08:15:02Z","event":{"type":"prompt_started","text":"hi"}}}})"},
  };
  for (const auto& c : cases) {
    auto text = write_client_message(c.message);
    ASSERT_TRUE(text) << text.error().report();
    EXPECT_EQ(*text, c.expected);
  }
}

TEST(WriteClientMessage, InvalidUtf8IsAnErrorValue) {
  const std::string bad = "a\xFF";
  const ClientMessage messages[] = {
      {ClientMessage::Hello{bad, "m", "ed25519", "0.1.0", json::Value::array()}},
      {ClientMessage::Heartbeat{1, "t", json::Value::array({bad})}},
      {ClientMessage::Response{"r", 200, {{"x", bad}}, ""}},
      {ClientMessage::Error{"r", bad}},
  };
  for (const auto& m : messages) EXPECT_FALSE(write_client_message(m));
}

TEST(ReadServerMessage, ReadsEachKindInObjectAndArrayForm) {
  using Kind = decltype(ServerMessage::kind);
  struct Case {
    const char* text;
    Kind expected;
  };
  const Case cases[] = {
      {R"({"type":"challenge","session_id":"s","nonce":"n","issued_at":"i","expires_at":"e"})",
       Challenge{"s", "n", "i", "e"}},
      // "type" last, beside a member the kind does not know that holds an object
      {R"({"id":"r1","method":"GET","path":"/api/status","extra":{"type":"error","a":[1,{"b":null}]},"type":"request"})",
       BrokerRequest{"r1", "GET", "/api/status", {}, ""}},
      {R"({"type":"request","id":"r2","method":"POST","path":"/x","headers":[["A","1"],["b",""]],"body_base64":"aGk="})",
       BrokerRequest{"r2", "POST", "/x", {{"A", "1"}, {"b", ""}}, "aGk="}},
      {R"({"type":"challenge","session_id":"","nonce":"","issued_at":"","expires_at":""})", Challenge{}},
      {R"({"type":"authenticated","session_generation":18446744073709551615,"heartbeat_interval_ms":0})",
       Authenticated{18446744073709551615u, 0}},
      {R"({"heartbeat_interval_ms":18446744073709551615,"type":"authenticated","session_generation":3})",
       Authenticated{3, 18446744073709551615u}},
      {" \r\n{\"type\" : \"error\" , \"code\":\"c\",\"message\":\"m\",\"extra\":null}\t\n", BrokerError{"c", "m"}},
      {R"({"type":"error","code":"\u00e9\n\/","message":"\ud83d\ude00"})", BrokerError{"é\n/", "😀"}},
      {R"(["challenge","s","n","i","e"])", Challenge{"s", "n", "i", "e"}},
      {R"(["authenticated",1,15000])", Authenticated{1, 15000}},
      {R"(["request","r","GET","/"])", BrokerRequest{"r", "GET", "/", {}, ""}},
      {R"(["request","r","GET","/",[["a","b"]]])", BrokerRequest{"r", "GET", "/", {{"a", "b"}}, ""}},
      {R"( ["request","r","GET","/",[],"eA=="] )", BrokerRequest{"r", "GET", "/", {}, "eA=="}},
      {R"(["error","c","m"])", BrokerError{"c", "m"}},
  };
  for (const auto& c : cases) {
    auto message = read_server_message(c.text);
    ASSERT_TRUE(message) << c.text << ": " << message.error().report();
    EXPECT_TRUE(message->kind == c.expected) << c.text;
  }
}

TEST(ReadServerMessage, RefusesEverythingElse) {
  const char* const refused[] = {
      // not exactly one object or array
      "",
      "  ",
      "null",
      "42",
      R"("challenge")",
      "true",
      R"({"type":"error","code":"c","message":"m"} {})",
      R"({"type":"error","code":"c","message":"m"}x)",
      R"({"type":"error","code":"c","message":"m",})",
      R"({"type":"error","code":"c","message":"m")",
      "{\"type\":\"error\",\"code\":\"\xFF\",\"message\":\"m\"}",
      // "type"
      "{}",
      R"({"code":"c","message":"m","x":{"type":"error"}})",
      R"({"type":"Request","id":"r","method":"GET","path":"/"})",
      R"({"type":"REQUEST","id":"r","method":"GET","path":"/"})",
      R"({"type":"request","id":"r","method":"GET","path":"/","type":"request"})",
      R"({"type":"hello","relay_identity_id":"a"})",
      R"({"type":1,"code":"c","message":"m"})",
      R"({"type":null,"code":"c","message":"m"})",
      R"({"type":["error"],"code":"c","message":"m"})",
      // request
      R"({"type":"request","id":"r","method":"GET","path":"/","headers":null})",
      R"({"type":"request","id":"r","method":"GET","path":"/","headers":[["a"]]})",
      R"({"type":"request","id":"r","method":"GET","path":"/","headers":[["a","b","c"]]})",
      R"({"type":"request","id":"r","method":"GET","path":"/","headers":[[]]})",
      R"({"type":"request","id":"r","method":"GET","path":"/","headers":[["a",1]]})",
      R"({"type":"request","id":"r","method":"GET","path":"/","headers":[["a",null]]})",
      R"({"type":"request","id":"r","method":"GET","path":"/","headers":["a","b"]})",
      R"({"type":"request","id":"r","method":"GET","path":"/","headers":{"a":"b"}})",
      R"({"type":"request","id":"r","method":"GET","path":"/","body_base64":null})",
      R"({"type":"request","method":"GET","path":"/"})",
      R"({"type":"request","id":"r","path":"/"})",
      R"({"type":"request","id":"r","method":"GET"})",
      R"({"type":"request","id":7,"method":"GET","path":"/"})",
      R"({"type":"request","id":"r","id":"s","method":"GET","path":"/"})",
      // authenticated
      R"({"type":"authenticated","session_generation":"3","heartbeat_interval_ms":15000})",
      R"({"type":"authenticated","session_generation":3,"heartbeat_interval_ms":15000.5})",
      R"({"type":"authenticated","session_generation":3,"heartbeat_interval_ms":15000.0})",
      R"({"type":"authenticated","session_generation":3,"heartbeat_interval_ms":1e3})",
      R"({"type":"authenticated","session_generation":-1,"heartbeat_interval_ms":15000})",
      R"({"type":"authenticated","session_generation":-0,"heartbeat_interval_ms":15000})",
      R"({"type":"authenticated","session_generation":18446744073709551616,"heartbeat_interval_ms":1})",
      R"({"type":"authenticated","session_generation":null,"heartbeat_interval_ms":1})",
      R"({"type":"authenticated","session_generation":1})",
      // challenge and error
      R"({"type":"challenge","session_id":"s","nonce":"n","issued_at":"i"})",
      R"({"type":"challenge","session_id":"s","nonce":null,"issued_at":"i","expires_at":"e"})",
      R"({"type":"challenge","session_id":"s","nonce":1,"issued_at":"i","expires_at":"e"})",
      R"({"type":"error","message":"m"})",
      R"({"type":"error","code":"c"})",
      // array form
      "[]",
      R"(["challenge","s","n","i"])",
      R"(["error","c","m","x"])",
      R"(["request","r","GET","/",[],"",""])",
      R"(["request","r","GET","/",null])",
      R"(["Error","c","m"])",
      R"([1,"c","m"])",
      R"([null])",
      R"(["authenticated","1",2])",
      R"(["error","c","m"],1)",
  };
  for (const char* text : refused) {
    auto message = read_server_message(text);
    ASSERT_FALSE(message) << text;
    EXPECT_FALSE(message.error().message().empty()) << text;
  }
}

}  // namespace
}  // namespace relay::dynamic_connector
