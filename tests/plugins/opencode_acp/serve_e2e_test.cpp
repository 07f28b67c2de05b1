// The coding-agent routes through the real `serve`, with the fake agent as
// OpenCode: the main road, every reachable error code, the read-only rule and
// what `serve` refuses at start.
#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "plugins/opencode_acp/acp_serve.hpp"
#include "support/process_groups.hpp"

namespace relay::testing::acp_serve {
namespace {

using namespace std::chrono_literals;

const std::string kBase = AcpServe::kBase;

Json cwd(const std::string& mount, const std::string& path) { return Json{{"cwd", {{"mount", mount}, {"path", path}}}}; }

bool finished(const std::vector<Json>& events) { return has_event(events, "prompt_finished"); }

TEST(AcpServeTest, ASessionStartsTakesAPromptStreamsItsEventsAndCloses) {
  AcpServe s;
  ASSERT_TRUE(s.start());
  EventSink sink(s);
  EXPECT_EQ(sink.live_at_registration(), 0u);
  // A reply long enough that the read of the session is written off the connection's worker.
  const std::string reply(std::size_t{3} << 19, 'r');
  s.dir("", {{"prompt_updates", Json::array({{{"sessionUpdate", "agent_message_chunk"}, {"messageId", "msg_1"},
                                              {"content", {{"type", "text"}, {"text", reply}}}}})}});

  auto started = s.start_session("");
  ASSERT_EQ(started.status, 201u) << started.body;
  EXPECT_EQ(started.header("content-type"), "application/json");
  Json session = body_of(started)["session"];
  EXPECT_EQ(session["session_id"], "ses_fake_1");
  EXPECT_EQ(session["cwd"], Json({{"mount", "work"}, {"path", ""}}));
  EXPECT_EQ(session["agent_kind"], "opencode");
  EXPECT_EQ(session["status"], "idle");
  ASSERT_EQ(session["events"].size(), 1u) << session.dump();
  EXPECT_EQ(session["events"][0]["seq"], 1);
  EXPECT_EQ(session["events"][0]["event"]["type"], "session_opened");
  EXPECT_EQ(s.live_sessions(), 1u);
  // The agent runs in the mount's root, which it was told as its directory.
  auto record = s.transcript(s.work());
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record[0]["cwd"], fs::canonical(s.work()).string());

  auto prompt = s.call("POST", kBase + "/sessions/ses_fake_1/prompt", Json{{"text", "hi"}});
  EXPECT_EQ(prompt.status, 202u);
  EXPECT_EQ(prompt.body, R"({"prompt_seq":2})");

  auto events = sink.events_until(finished);
  EXPECT_EQ(event_types(events),
            (std::vector<std::string>{"session_opened", "prompt_started", "agent_message_chunk", "prompt_finished"}));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["type"], "acp");
    EXPECT_EQ(events[i]["session_id"], "ses_fake_1");
    EXPECT_EQ(events[i]["envelope"]["seq"], i + 1);
  }

  auto read = s.call("GET", kBase + "/sessions/ses_fake_1");
  ASSERT_EQ(read.status, 200u) << read.body.substr(0, 200);
  EXPECT_EQ(read.header("content-type"), "application/json");
  EXPECT_EQ(body_of(read)["session"]["events"].size(), 4u);
  EXPECT_EQ(body_of(read)["session"]["status"], "idle");
  EXPECT_EQ(body_of(read)["session"]["events"][2]["event"]["content"]["text"], reply);

  auto agents = s.call("GET", kBase + "/agents");
  ASSERT_EQ(agents.status, 200u);
  ASSERT_EQ(body_of(agents)["agents"].size(), 1u) << agents.body;
  EXPECT_EQ(body_of(agents)["agents"][0]["session_id"], "ses_fake_1");

  auto listed = s.call("GET", kBase + "/sessions?mount=work");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(listed.body,
            R"({"sessions":[{"session_id":"ses_fake_1","cwd":{"scope":"mount","path":""},"agent_kind":"opencode",)"
            R"("title":"Stored session","updated_at":"2025-01-31T08:15:02Z","running":true}]})");

  const auto groups = s.agent_groups(s.work());
  ASSERT_EQ(groups.size(), 2u);  // the session's agent and the listing's
  auto closed = s.call("POST", kBase + "/sessions/ses_fake_1/close");
  EXPECT_EQ(closed.status, 200u);
  EXPECT_EQ(closed.body, R"({"closed":true})");
  EXPECT_EQ(s.call("GET", kBase + "/agents").body, R"({"agents":[]})");
  for (pid_t group : groups) EXPECT_TRUE(group_gone_soon(group, 10s)) << "agent group " << group;
  EXPECT_EQ(s.live_sessions(), 0u);
  events = sink.events_until([](const auto& e) { return has_event(e, "session_closed"); });
  EXPECT_TRUE(has_event(events, "agent_exited"));
  EXPECT_EQ(s.call("POST", kBase + "/sessions/ses_fake_1/close").status, 404u);
  EXPECT_EQ(s.call("DELETE", kBase + "/sessions/ses_fake_1").status, 405u);  // closing is a POST
}

// Every code a client can meet, each with its status and exact body; the
// failures on the agent's side, and only they, are logged at ERROR.
TEST(AcpServeTest, EveryReachableCodeAnswersItsStatusAndBody) {
  AcpServe s;
  ASSERT_TRUE(s.start({.second_ms = 100}));  // the option change gives up after 3 s
  std::ofstream(s.work() / "file.txt") << "x";
  s.dir("perm", {{"session_id", "ses_perm"},
                 {"on",
                  {{"session/prompt",
                    {{"steps", Json::array({{{"do", "permission"}, {"id", 41}},
                                            {{"do", "wait_answer"}, {"id", 41}, {"timeout_ms", 60000}},
                                            {{"do", "default"}}})}}}}}});
  s.dir("silent", {{"session_id", "ses_silent"}, {"on", {{"session/set_config_option", {{"steps", Json::array()}}}}}});
  s.dir("noload", {{"capabilities", {{"sessionCapabilities", {{"list", Json::object()}}}}}});
  s.dir("nolist", {{"capabilities", {{"loadSession", true}}}});
  s.dir("exit", {{"on", {{"initialize", {{"steps", Json::array({{{"do", "exit"}, {"code", 3}}})}}}}}});
  s.dir("v2", {{"protocol_version", 2}});

  ASSERT_EQ(s.start_session("").status, 201u);
  ASSERT_EQ(s.start_session("perm").status, 201u);
  ASSERT_EQ(s.start_session("silent").status, 201u);
  ASSERT_EQ(s.call("POST", kBase + "/sessions/ses_perm/prompt", Json{{"text", "go"}}).status, 202u);
  bool pending = false;
  for (int i = 0; i < 200 && !pending; ++i) {
    pending = body_of(s.call("GET", kBase + "/agents"))["agents"][1].value("pending_permissions", 0) == 1;
    if (!pending) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(pending) << "the agent's permission request never arrived";

  struct Row {
    std::string method, target;
    std::optional<std::string> body;
    unsigned status;
    std::string code, message;
    std::optional<int> rpc_code = std::nullopt;
    std::string content_type = "application/json";
  };
  const Row rows[] = {
      {"POST", "/sessions", R"({"cwd":{"mount":"work","path":""}})", 400, "invalid_request",
       "Expected request with `Content-Type: application/json`", {}, "text/plain"},
      {"POST", "/sessions", R"({"cwd":{"mount":"work","path":""},"x":1})", 400, "invalid_request",
       "unknown field `x`, expected `cwd` at line 1 column 37"},
      {"POST", "/sessions/ses_fake_1/prompt", "{", 400, "invalid_request",
       "EOF while parsing an object at line 1 column 1"},
      {"GET", "/sessions?path=x", {}, 400, "invalid_request",
       "Failed to deserialize query string: missing field `mount`"},
      {"POST", "/sessions/ses_fake_1/prompt", R"({"text":"  \n"})", 400, "empty_prompt", "text must not be empty"},
      {"POST", "/sessions/abc/prompt", R"({"text":" \t"})", 400, "empty_prompt", "text must not be empty"},
      {"POST", "/sessions", cwd("work", "../x").dump(), 400, "invalid_path", ".. is not allowed"},
      {"POST", "/sessions", cwd("work", "/etc").dump(), 400, "invalid_path", "absolute paths are not allowed"},
      {"POST", "/sessions", cwd("docs", "").dump(), 400, "invalid_path", "mount 'docs' is read-only"},
      {"POST", "/sessions/ses_fake_1/open", cwd("docs", "").dump(), 400, "invalid_path",
       "mount 'docs' is read-only"},
      {"POST", "/sessions", cwd("work", "file.txt").dump(), 400, "not_a_directory",
       "'file.txt' in mount 'work' is not a directory"},
      {"POST", "/sessions/ses_perm/permission", R"({"request_id":41,"option_id":"nope"})", 400,
       "unknown_permission_option", "that option was not offered for this permission request"},
      {"POST", "/sessions", cwd("Work", "").dump(), 404, "mount_not_found", "no filesystem mount is named 'Work'"},
      {"POST", "/sessions/ses_fake_1/open", cwd("Work", "").dump(), 404, "mount_not_found",
       "no filesystem mount is named 'Work'"},
      {"GET", "/sessions?mount=Work", {}, 404, "mount_not_found", "no filesystem mount is named 'Work'"},
      {"POST", "/sessions", cwd("work", "missing").dump(), 404, "path_not_found", "path not found in mount 'work'"},
      {"GET", "/sessions/abc", {}, 404, "session_not_running", "no agent runs session 'abc' on this relay"},
      {"POST", "/sessions/a%20b/close", {}, 404, "session_not_running", "no agent runs session 'a b' on this relay"},
      {"POST", "/sessions/abc/cancel", "not json", 404, "session_not_running",
       "no agent runs session 'abc' on this relay"},
      {"POST", "/sessions/ses_perm/permission", R"({"request_id":"41","option_id":"allow"})", 404,
       "permission_not_found", "the agent has no pending permission request with that id"},
      {"POST", "/sessions/ses_fake_1/open", cwd("work", "").dump(), 409, "session_running",
       "session 'ses_fake_1' is already running on this relay"},
      {"POST", "/sessions/ses_old/open", cwd("work", "noload").dump(), 501, "unsupported_by_agent",
       "the agent does not support loading a session"},
      {"GET", "/sessions?mount=work&path=nolist", {}, 501, "unsupported_by_agent",
       "the agent does not support listing sessions"},
      {"POST", "/sessions", cwd("work", "exit").dump(), 502, "agent_start_failed", "the agent process has exited"},
      {"POST", "/sessions", cwd("work", "v2").dump(), 502, "agent_protocol",
       "the agent speaks ACP protocol version 2; version 1 is required"},
      {"POST", "/sessions/ses_fake_1/config", R"({"config_id":"nope","value":{"type":"boolean","value":true}})", 502,
       "agent_error", "the agent refused session/set_config_option: Invalid params", -32602},
      {"POST", "/sessions/ses_silent/config", R"({"config_id":"think","value":["boolean",true]})", 504,
       "agent_timeout", "the agent did not answer session/set_config_option within 30 seconds"},
  };
  auto failures_in = [](const std::string& log) {
    std::size_t n = 0;
    for (auto at = log.find("coding agent request failed"); at != std::string::npos;
         at = log.find("coding agent request failed", at + 1))
      ++n;
    return n;
  };
  // The log names a code by its variant: "agent_timeout" is AgentTimeout.
  auto variant_name = [](std::string_view code) {
    std::string out;
    bool upper = true;
    for (char c : code) {
      if (c == '_') {
        upper = true;
        continue;
      }
      out.push_back(upper ? static_cast<char>(c - 'a' + 'A') : c);
      upper = false;
    }
    return out;
  };
  int n = 0;
  for (const auto& row : rows) {
    SignedCall call{.method = row.method, .target = kBase + row.target, .body = row.body,
                    .nonce = "row" + std::to_string(++n)};
    if (row.body) call.headers = {"Content-Type: " + row.content_type};
    const std::size_t before = s.server().log().size();
    auto reply = signed_once(s.server(), s.credentials(), call);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, row.status) << row.target << " " << reply->body;
    Json detail{{"code", row.code}, {"message", row.message}};
    if (row.rpc_code) detail["rpc_code"] = *row.rpc_code;
    EXPECT_EQ(body_of(*reply), (Json{{"error", detail}})) << row.target << " " << reply->body;
    EXPECT_EQ(reply->header("content-type"), "application/json");
    const bool agent_side = row.status >= 502;
    const std::string logged = s.server().log().substr(before);
    EXPECT_EQ(failures_in(logged), agent_side ? 1u : 0u) << row.target << " " << row.code;
    if (agent_side) {
      EXPECT_NE(logged.find(" code=" + variant_name(row.code)), std::string::npos) << logged;
    }
  }
  // The members are written in their order.
  EXPECT_EQ(s.call("GET", kBase + "/sessions/abc").body,
            R"({"error":{"code":"session_not_running","message":"no agent runs session 'abc' on this relay"}})");
  EXPECT_NE(s.server().log().find("code=AgentTimeout"), std::string::npos) << s.server().log();

  // An `:id` that is not UTF-8 is refused before any handler, in plain text.
  auto undecodable = s.call("GET", kBase + "/sessions/%FF");
  EXPECT_EQ(undecodable.status, 400u);
  EXPECT_EQ(undecodable.header("content-type"), "text/plain; charset=utf-8");

  auto allowed = s.call("POST", kBase + "/sessions/ses_perm/permission", Json{{"request_id", 41}, {"option_id", "allow"}});
  EXPECT_EQ(allowed.status, 200u);
  EXPECT_EQ(allowed.body, R"({"resolved":true})");
  // The failed starts left no agent running.
  for (const char* dir : {"exit", "v2", "noload", "nolist"})
    for (pid_t group : s.agent_groups(s.work() / dir)) EXPECT_TRUE(group_gone_soon(group, 10s)) << dir;
}

TEST(AcpServeTest, AReadOnlyMountIsListedButNeverRunsASession) {
  AcpServe s;
  ASSERT_TRUE(s.start());
  std::ofstream(s.docs() / "scenario.json")
      << Json{{"list_pages",
               {{"", {{"sessions", Json::array({{{"sessionId", "s1"}, {"cwd", "${cwd}"}}})}, {"nextCursor", "c2"}}},
                {"c2", {{"sessions", Json::array({{{"sessionId", "s2"}, {"cwd", "/elsewhere"}}})}}}}}}
             .dump();
  auto first = s.call("GET", kBase + "/sessions?mount=docs");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.body, R"({"sessions":[{"session_id":"s1","cwd":{"scope":"mount","path":""},"agent_kind":"opencode",)"
                        R"("running":false}],"next_cursor":"c2"})");
  auto second = s.call("GET", kBase + "/sessions?mount=docs&path=&cursor=c2");
  ASSERT_EQ(second.status, 200u) << second.body;
  EXPECT_EQ(second.body, R"({"sessions":[{"session_id":"s2","cwd":{"scope":"host","path":"/elsewhere"},)"
                         R"("agent_kind":"opencode","running":false}]})");
  // Only the two listings ran an agent there: starts and reopens never did.
  EXPECT_EQ(s.call("POST", kBase + "/sessions", cwd("docs", "")).status, 400u);
  EXPECT_EQ(s.call("POST", kBase + "/sessions/s1/open", cwd("docs", "")).status, 400u);
  EXPECT_EQ(s.agent_groups(s.docs()).size(), 2u);
}

TEST(AcpServeTest, ServeRefusesNoSessionsAndAMountThatIsGone) {
  {
    AcpServe s;
    auto c = s.settings({});
    c.opencode_acp.max_sessions = 0;
    auto server = RelayServer::start({.config = c, .ready_limit = 15s});
    ASSERT_FALSE(server);
    EXPECT_NE(server.error().message().find("opencode_acp.max_sessions must be at least 1"), std::string::npos)
        << server.error().message();
  }
  {
    AcpServe s;
    auto c = s.settings({});
    c.filesystem.mounts[0].path = s.work() / "gone";
    auto server = RelayServer::start({.config = c, .ready_limit = 15s});
    ASSERT_FALSE(server);
    const std::string log = server.error().message();
    EXPECT_NE(log.find("filesystem mount 'work' path must be an existing directory"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace relay::testing::acp_serve
