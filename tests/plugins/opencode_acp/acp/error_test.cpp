#include "plugins/opencode_acp/acp/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "json/bind.hpp"

namespace relay::plugins::opencode_acp::acp {
namespace {

using config::AgentKind;

json::ReadError read_error(std::string_view text) {
  auto r = json::from_text<std::uint32_t>(text);
  return r.error();
}

struct Case {
  AcpError error;
  std::string message;
  std::string debug;
};

TEST(AcpError, DisplaysAndDebugsEveryKind) {
  const Case cases[] = {
      {AcpError::Spawn{Error::from_errno(EACCES)}, "the agent could not be started: Permission denied (os error 13)",
       R"~(Spawn(Os { code: 13, message: "Permission denied (os error 13)" }))~"},
      {AcpError::Spawn{Error("the agent process has no stdio pipes")},
       "the agent could not be started: the agent process has no stdio pipes",
       R"~(Spawn(Custom { error: "the agent process has no stdio pipes" }))~"},
      {AcpError::CommandNotFound{AgentKind::Opencode, "opencode"},
       "`opencode` was not found on this Relay's PATH; run `quorvane-relay config set "
       "opencode_acp.opencode.command <full path>`",
       R"~(CommandNotFound { kind: Opencode, command: "opencode" })~"},
      {AcpError::CommandNotFound{AgentKind::Omp, "bin/o m\"p"},
       "`bin/o m\"p` was not found on this Relay's PATH; run `quorvane-relay config set "
       "opencode_acp.omp.command <full path>`",
       R"~(CommandNotFound { kind: Omp, command: "bin/o m\"p" })~"},
      {AcpError::Write{Error::from_errno(EPIPE)}, "writing to the agent failed: Broken pipe (os error 32)",
       R"~(Write(Os { code: 32, message: "Broken pipe (os error 32)" }))~"},
      {AcpError::AgentExited{}, "the agent process has exited", "AgentExited"},
      {AcpError::ProtocolVersion{2}, "the agent speaks ACP protocol version 2; version 1 is required",
       "ProtocolVersion(2)"},
      {AcpError::Unsupported{AgentCapability::LoadSession}, "the agent does not support loading a session",
       "Unsupported(LoadSession)"},
      {AcpError::Unsupported{AgentCapability::ListSessions}, "the agent does not support listing sessions",
       "Unsupported(ListSessions)"},
      {AcpError::Rpc{"session/list", RpcError{-32603, "", std::nullopt}}, "the agent refused session/list: -32603",
       R"~(Rpc { method: "session/list", error: Error { code: -32603, message: "", data: None } })~"},
      {AcpError::Rpc{"session/new", RpcError{-32000, "Authentication required", json::Value::parse(R"~({"a":[1]})~")}},
       "the agent refused session/new: Authentication required: {\n  \"a\": [\n    1\n  ]\n}",
       R"~(Rpc { method: "session/new", error: Error { code: -32000, message: "Authentication required", data: Some({"a":[1]}) } })~"},
      {AcpError::Rpc{"session/load", RpcError{42, "", json::Value("x")}}, "the agent refused session/load: 42: \"x\"",
       R"~(Rpc { method: "session/load", error: Error { code: 42, message: "", data: Some("x") } })~"},
      {AcpError::Undecodable{"session/prompt", read_error("null")},
       "the agent's answer to session/prompt could not be read: invalid type: null, expected u32 at line 1 column 4",
       R"~(Undecodable { method: "session/prompt", source: ReadError { description: "invalid type: null, expected u32", line: 1, column: 4 } })~"},
      {AcpError::Timeout{"session/list", 60}, "the agent did not answer session/list within 60 seconds",
       R"~(Timeout { method: "session/list", secs: 60 })~"},
      {AcpError::Timeout{"session/set_config_option", 30},
       "the agent did not answer session/set_config_option within 30 seconds",
       R"~(Timeout { method: "session/set_config_option", secs: 30 })~"},
      {AcpError::PromptInFlight{}, "a prompt is already running in this session", "PromptInFlight"},
      {AcpError::PermissionNotFound{}, "the agent has no pending permission request with that id",
       "PermissionNotFound"},
      {AcpError::UnknownPermissionOption{}, "that option was not offered for this permission request",
       "UnknownPermissionOption"},
      {AcpError::Encode{Error("path contains invalid UTF-8 characters")},
       "a message for the agent could not be encoded: path contains invalid UTF-8 characters",
       R"~(Encode(Error("path contains invalid UTF-8 characters")))~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(std::variant_size_v<AcpError::Kind>, 13u);
}

TEST(AcpError, KindsCanBeAskedFor) {
  AcpError e = AcpError::Timeout{"initialize", 60};
  EXPECT_TRUE(e.is<AcpError::Timeout>());
  EXPECT_FALSE(e.is<AcpError::Rpc>());
  ASSERT_NE(e.get<AcpError::Timeout>(), nullptr);
  EXPECT_EQ(e.get<AcpError::Timeout>()->secs, 60u);
  EXPECT_EQ(e.get<AcpError::Rpc>(), nullptr);
}

TEST(AgentCapability, TextsAndNames) {
  EXPECT_EQ(to_string(AgentCapability::LoadSession), "loading a session");
  EXPECT_EQ(to_string(AgentCapability::ListSessions), "listing sessions");
  EXPECT_EQ(debug_name(AgentCapability::LoadSession), "LoadSession");
  EXPECT_EQ(debug_name(AgentCapability::ListSessions), "ListSessions");
}

}  // namespace
}  // namespace relay::plugins::opencode_acp::acp
