// The shell plugin through the real server, with a signed request.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/relay_server.hpp"

namespace relay::testing {
namespace {

TEST(ShellServerTest, RunsACommandInTheMountAndLogsTheShell) {
  TempDir work;
  std::filesystem::create_directories(work / "sub");
  config::Config c;
  c.shell.enabled = true;
  c.filesystem.mounts = {{"work", work.path(), false}};
  auto server = RelayServer::start(ServeOptions{.config = c});
  ASSERT_TRUE(server) << server.error().message();
  auto creds = bind_new_key((*server)->home());
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_TRUE((*server)->wait_for_log("shell plugin runs commands with this shell"));
  EXPECT_NE((*server)->log().find("shell=/bin/sh"), std::string::npos) << (*server)->log();

  auto reply = signed_once(**server, *creds,
                           SignedCall{.method = "POST", .target = "/api/shell/work/run",
                                      .body = R"({"path": "sub", "command": "pwd; echo oops >&2; exit 4"})",
                                      .headers = {"Content-Type: application/json"}});
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_EQ(reply->status, 200u) << reply->body;
  auto body = nlohmann::json::parse(reply->body);
  EXPECT_EQ(body["mount"], "work");
  EXPECT_EQ(body["path"], "sub");
  EXPECT_EQ(body["shell"], "/bin/sh");
  EXPECT_EQ(body["exit_code"], 4);
  EXPECT_EQ(body["stdout"], std::filesystem::canonical(work / "sub").string() + "\n");
  EXPECT_EQ(body["stderr"], "oops\n");
  EXPECT_TRUE((*server)->wait_for_log("shell command finished"));

  auto blank = signed_once(**server, *creds,
                           SignedCall{.method = "POST", .target = "/api/shell/work/run", .body = R"({"command": " "})",
                                      .headers = {"Content-Type: application/json"}});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status, 400u);
  EXPECT_EQ(blank->body, R"({"error":"command is required"})");
}

}  // namespace
}  // namespace relay::testing
