#include "plugins/opencode_acp/api_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "json/bind.hpp"
#include "logging.hpp"

namespace relay::plugins::opencode_acp {
namespace {

using acp::AcpError;
using C = AcpErrorCode;

// Every runtime error under both tables: the code, whether it is logged, and
// the message and rpc_code the body carries.
TEST(AcpApiErrorTest, RuntimeErrorsTakeTheCodeOfTheirTableAndOnlyAgentFailuresAreLogged) {
  struct Row {
    AcpError error;
    C session, start;
  };
  const Row rows[] = {
      {AcpError::Spawn{Error::from_errno(EACCES)}, C::AgentStartFailed, C::AgentStartFailed},
      {AcpError::CommandNotFound{config::AgentKind::Opencode, "opencode"}, C::AgentStartFailed, C::AgentStartFailed},
      {AcpError::Write{Error::from_errno(EPIPE)}, C::SessionNotRunning, C::AgentStartFailed},
      {AcpError::AgentExited{}, C::SessionNotRunning, C::AgentStartFailed},
      {AcpError::ProtocolVersion{2}, C::AgentProtocol, C::AgentProtocol},
      {AcpError::Unsupported{acp::AgentCapability::LoadSession}, C::UnsupportedByAgent, C::UnsupportedByAgent},
      {AcpError::Rpc{"session/prompt", acp::RpcError{-32603, "Internal error", std::nullopt}}, C::AgentError,
       C::AgentError},
      {AcpError::Undecodable{"session/new", json::from_text<int>("null").error()}, C::AgentProtocol, C::AgentProtocol},
      {AcpError::Timeout{"session/set_config_option", 30}, C::AgentTimeout, C::AgentTimeout},
      {AcpError::PromptInFlight{}, C::PromptInFlight, C::PromptInFlight},
      {AcpError::PermissionNotFound{}, C::PermissionNotFound, C::PermissionNotFound},
      {AcpError::UnknownPermissionOption{}, C::UnknownPermissionOption, C::UnknownPermissionOption},
      {AcpError::Encode{Error("bad")}, C::Internal, C::Internal},
  };
  log::init(log::Filter::at_least(log::Level::info), false);
  ASSERT_TRUE(log::enabled(log::Level::error, "quorvane_relay::plugins::opencode_acp::http"));
  for (const auto& row : rows) {
    for (auto [operation, expected] : {std::pair{AgentOperation::Session, row.session},
                                       std::pair{AgentOperation::Start, row.start}}) {
      EXPECT_EQ(code_for(operation, row.error), expected) << row.error.debug();
      ::testing::internal::CaptureStderr();
      const AcpApiError e = AcpApiError::agent(operation, row.error);
      const std::string log = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(e.code, expected);
      EXPECT_EQ(e.message, row.error.message());
      const bool agent_side = status_of(expected) >= 500 && expected != C::UnsupportedByAgent;
      if (agent_side) {
        EXPECT_NE(log.find(fmt::format("ERROR quorvane_relay::plugins::opencode_acp::http: coding agent request "
                                       "failed error={} code={}",
                                       row.error.debug(), debug_name(expected))),
                  std::string::npos)
            << log;
      } else {
        EXPECT_EQ(log, "") << row.error.debug();
      }
    }
  }
}

// An agent the system lacked descriptors, memory or processes to start is
// unavailable for a while: 503 with Retry-After, in the relay's own words.
TEST(AcpApiErrorTest, AStartThatLackedResourcesIsUnavailableForAWhile) {
  const std::pair<int, std::string_view> rows[] = {
      {EMFILE, "too many open files"}, {ENFILE, "too many open files"}, {ENOMEM, "out of memory"},
      {EAGAIN, "too many processes"}};
  for (const auto& [err, cause] : rows) {
    for (auto operation : {AgentOperation::Session, AgentOperation::Start}) {
      const auto e = AcpApiError::agent(operation, AcpError::Spawn{Error::from_errno(err)});
      EXPECT_EQ(e.code, C::Unavailable) << err;
      const auto answer = e.into_response();
      EXPECT_EQ(answer.status, 503u);
      EXPECT_EQ(answer.body,
                fmt::format(R"({{"error":{{"code":"unavailable","message":"the agent could not be started: {}"}}}})",
                            cause));
      const std::string* retry = answer.headers.find("Retry-After");
      EXPECT_TRUE(retry && *retry == "3") << err;
    }
  }
}

TEST(AcpApiErrorTest, TheAgentsRpcCodeIsPassedOnUnchanged) {
  for (int code : {-32603, -32700, 42}) {
    const auto e = AcpApiError::agent(C::AgentError, AcpError::Rpc{"session/set_config_option", {code, "no", {}}});
    EXPECT_EQ(e.rpc_code, code);
    EXPECT_EQ(e.into_response().body,
              fmt::format(R"({{"error":{{"code":"agent_error","message":"the agent refused session/set_config_option: )"
                          R"(no","rpc_code":{}}}}})",
                          code));
  }
  EXPECT_FALSE(AcpApiError::agent(C::PromptInFlight, AcpError::PromptInFlight{}).rpc_code);
}

TEST(AcpApiErrorTest, NotRunningNamesTheIdAsGiven) {
  const auto e = AcpApiError::not_running("a b/é");
  EXPECT_EQ(e.into_response().status, 404u);
  EXPECT_EQ(e.into_response().body,
            R"({"error":{"code":"session_not_running","message":"no agent runs session 'a b/é' on this relay"}})");
}

}  // namespace
}  // namespace relay::plugins::opencode_acp
