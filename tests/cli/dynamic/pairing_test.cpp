// The pairing exchange without a peer: the URL, the base-URL
// rule, reading the answer, the refusal message and the body's character set.
#include "cli/dynamic/pairing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace relay::cli::dynamic {
namespace {

TEST(PairUrl, DropsEveryTrailingSlashBeforeThePairingPath) {
  struct Case {
    std::string base, url;
  } cases[] = {
      {"https://api.example.com", "https://api.example.com/api/relay/dynamic/pair"},
      {"https://api.example.com/", "https://api.example.com/api/relay/dynamic/pair"},
      {"https://api.example.com///", "https://api.example.com/api/relay/dynamic/pair"},
      {"https://api.example.com/base/", "https://api.example.com/base/api/relay/dynamic/pair"},
      {"https://api.example.com/base", "https://api.example.com/base/api/relay/dynamic/pair"},
      {"https://api.example.com/a//b//", "https://api.example.com/a//b/api/relay/dynamic/pair"},
      {"///", "/api/relay/dynamic/pair"},
      {"", "/api/relay/dynamic/pair"},
  };
  for (const auto& c : cases) EXPECT_EQ(pair_url(c.base), c.url) << c.base;
}

TEST(CheckPairingBaseUrl, RefusesWhatTheSettingsCheckRefuses) {
  constexpr const char* kRefused = "dynamic.api_base_url must use https unless host is localhost";
  struct Case {
    std::string base;
    bool refused;
  } cases[] = {
      {"https://pair.example.com", false},
      {"https://pair.example.com:8443/base/", false},
      {"http://localhost:1234", false},
      {"HTTP://LOCALHOST/", false},
      {"http://127.0.0.1", false},
      {"http://[::1]:9/", false},
      {"http://pair.example.com/", true},
      {"http://127.0.0.2:8080", true},
      {"http://localhost.example.com", true},
      {"ftp://localhost/", true},
      {"ws://localhost/", true},
      // Not URLs at all: left to the request, which cannot be sent.
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto checked = check_pairing_base_url(c.base);
    EXPECT_EQ(!checked, c.refused) << c.base;
    if (!checked) {
      EXPECT_EQ(checked.error().chain(), std::vector<std::string>{kRefused}) << c.base;
    }
  }
}

constexpr std::string_view kAnswer =
    R"({"workspace_id":"ws_1","connection_id":"conn_1","relay_identity_id":"rid_1","websocket_url":"wss://b/ws",)"
    R"("operation_auth":{"api_key":"relay_k","workspace_public_key":"cHVi","key_name":"op"}})";

TEST(ParsePairResponse, ReadsEveryMemberAndIgnoresUnknownOnes) {
  std::string answer(kAnswer);
  answer.insert(answer.find("\"api_key\""), R"("scopes":["all"],)");
  answer.insert(1, R"("extra":{"nested":[1,2]},)");
  auto parsed = parse_pair_response(answer);
  ASSERT_TRUE(parsed) << parsed.error().report();
  EXPECT_EQ(parsed->workspace_id, "ws_1");
  EXPECT_EQ(parsed->connection_id, "conn_1");
  EXPECT_EQ(parsed->relay_identity_id, "rid_1");
  EXPECT_EQ(parsed->websocket_url, "wss://b/ws");
  EXPECT_EQ(parsed->operation_auth.api_key, "relay_k");
  EXPECT_EQ(parsed->operation_auth.workspace_public_key, "cHVi");
  EXPECT_EQ(parsed->operation_auth.key_name, "op");
}

std::string replaced(std::string_view from, std::string_view to) {
  std::string text(kAnswer);
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(ParsePairResponse, NamesWhatIsWrong) {
  struct Case {
    std::string body, message_start;
  } cases[] = {
      {replaced(R"("workspace_id":"ws_1",)", ""), "missing field `workspace_id`"},
      {replaced(R"(,"key_name":"op")", ""), "missing field `key_name`"},
      {replaced(R"("conn_1")", R"("conn_1","connection_id":"again")"), "duplicate field `connection_id`"},
      {replaced(R"("ws_1")", "1"), "invalid type: integer `1`, expected a string"},
      {replaced(R"("relay_k")", "null"), "invalid type: null, expected a string"},
      {R"("paired")", "invalid type: string \"paired\", expected struct PairResponse"},
      {replaced(R"({"api_key":"relay_k","workspace_public_key":"cHVi","key_name":"op"})", "5"),
       "invalid type: integer `5`, expected struct OperationAuth"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_pair_response(c.body);
    ASSERT_FALSE(parsed) << c.body;
    EXPECT_EQ(parsed.error().message().substr(0, c.message_start.size()), c.message_start) << c.body;
  }
}

TEST(PairingErrorMessage, PrefersANonBlankErrorMessageThenMessageThenTheBody) {
  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"error":{"message":"invalid pairing code"},"message":"other"})", "invalid pairing code"},
      {R"({"error":{"message":" padded "}})", " padded "},
      {R"({"message":"workspace locked"})", "workspace locked"},
      {R"({"error":"flat","message":"from message"})", "from message"},
      {R"({"error":{"message":5},"message":"from message"})", "from message"},
      {R"({"error":{"message":"  "},"message":"m"})", R"({"error":{"message":"  "},"message":"m"})"},
      {R"({"message":"\t\n"})", R"({"message":"\t\n"})"},
      {R"({"code":7})", R"({"code":7})"},
      {R"(["message"])", R"(["message"])"},
      {R"("message")", R"("message")"},
      {R"({"message":"a"} trailing)", R"({"message":"a"} trailing)"},
      {"<html><body>Bad gateway</body></html>", "<html><body>Bad gateway</body></html>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pairing_error_message(c.body), c.message) << c.body;
}

TEST(DecodeBodyText, UsesTheNamedCharacterSet) {
  struct Case {
    std::string body, content_type, text;
  } cases[] = {
      {"caf\xC3\xA9", "text/plain", "caf\xC3\xA9"},
      {"caf\xC3\xA9", "", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain;CHARSET=\"latin1\"", "caf\xC3\xA9"},
      {"\x82\xA0", "text/html; q=1; charset=Shift_JIS", "\xE3\x81\x82"},
      {"a\x82", "text/html; charset=shift_jis", "a\xEF\xBF\xBD"},
      {"caf\xE9", "text/plain", "caf\xEF\xBF\xBD"},
      {"caf\xE9", "text/plain; charset=UTF-8", "caf\xEF\xBF\xBD"},
      {"caf\xE9", "text/plain; charset=no-such-charset", "caf\xEF\xBF\xBD"},
      // glibc writes U+200000 as five bytes that are not UTF-8: each is replaced.
      {std::string("\0\0\0A\0\x20\0\0", 8), "text/plain; charset=UCS-4",
       "A\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text) << c.content_type;
}

}  // namespace
}  // namespace relay::cli::dynamic
