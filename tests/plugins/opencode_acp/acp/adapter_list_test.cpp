// Listing an agent's stored sessions through a fresh agent process: the
// cursor passed on or left out, an agent without listing, an answer with a
// text id, an agent that exits; the process is stopped every time.
#include <gtest/gtest.h>

#include "plugins/opencode_acp/acp/adapter.hpp"
#include "plugins/opencode_acp/acp/adapter_harness.hpp"

namespace relay::plugins::opencode_acp::acp {
namespace {

namespace asio = boost::asio;
using testing::acp::AgentSession;
using testing::acp::Json;

Json step(std::string name, Json extra = Json::object()) {
  extra["do"] = name;
  return extra;
}

TEST(AcpAdapterList, AsksAFreshAgentOnceAndStopsIt) {
  auto limits = testing::acp::short_limits(20);
  const Json pages = {{"", {{"sessions", Json::array({{{"sessionId", "a"}, {"cwd", "${cwd}"}}})}, {"nextCursor", "c2"}}},
                      {"c2", {{"sessions", Json::array({{{"sessionId", "b"}, {"cwd", "${cwd}"}, {"title", "B"}}})}}}};
  struct Case {
    std::string name;
    Json scenario;
    std::optional<std::string> cursor;
    std::string error;         // empty: a page
    std::string first_session;  // of the page
  };
  const Case cases[] = {
      {"no cursor", {{"list_pages", pages}}, std::nullopt, "", "a"},
      {"a cursor", {{"list_pages", pages}}, "c2", "", "b"},
      {"no listing", {{"capabilities", {{"loadSession", true}}}}, std::nullopt,
       "the agent does not support listing sessions", ""},
      {"a text id",
       {{"on", {{"session/list", {{"steps", Json::array({step("notify", {{"method", "x/noise"}}),
                                                         step("send", {{"message", {{"jsonrpc", "2.0"}, {"id", "1"},
                                                                                    {"result", {{"sessions", Json::array()}}}}}})})}}}}}},
       std::nullopt, "the agent did not answer session/list within 60 seconds", ""},
      {"an exit", {{"on", {{"session/list", {{"steps", Json::array({step("exit", {{"code", 2}})})}}}}}}, std::nullopt,
       "the agent process has exited", ""},
  };
  for (const auto& c : cases) {
    AgentSession s;
    auto answer = testing::run_sync(AcpAdapter::list(s.client(c.scenario), c.cursor), 2);
    EXPECT_FALSE(testing::acp::alive(s.pid())) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(answer) << c.name << ": " << (answer ? "" : answer.error().message());
      if (answer) {
        ASSERT_FALSE(answer->sessions.empty()) << c.name;
        EXPECT_EQ(answer->sessions[0].session_id, c.first_session) << c.name;
        EXPECT_EQ(answer->sessions[0].cwd, s.folder.session_dir().absolute.string()) << c.name;
      }
      const auto lists = s.received("session/list");
      ASSERT_EQ(lists.size(), 1u) << c.name;
      EXPECT_EQ(lists[0]["id"], 1) << c.name;
      EXPECT_EQ(lists[0]["params"].contains("cursor"), c.cursor.has_value()) << c.name;
      if (c.cursor) {
        EXPECT_EQ(lists[0]["params"]["cursor"], *c.cursor) << c.name;
      }
    } else {
      EXPECT_FALSE(answer) << c.name;
      if (!answer) {
        EXPECT_EQ(answer.error().message(), c.error) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace relay::plugins::opencode_acp::acp
