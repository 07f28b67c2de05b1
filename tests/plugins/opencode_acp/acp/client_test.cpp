// Agent clients as the settings choose them, with the fake agent on PATH
// under the configured command: the handshake, a session update turned into
// its control event, and a stop that leaves no process behind.
#include "plugins/opencode_acp/acp/client.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "plugins/opencode_acp/acp/event.hpp"
#include "plugins/opencode_acp/acp/fake_agent.hpp"
#include "plugins/opencode_acp/acp/jsonrpc.hpp"
#include "plugins/opencode_acp/acp/omp.hpp"
#include "plugins/opencode_acp/acp/opencode.hpp"
#include "support/run.hpp"

namespace relay::plugins::opencode_acp::acp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::acp::AgentFolder;
using testing::acp::Json;

TEST(ClientFactory, TheConfiguredAgentsCommandAlone) {
  AgentFolder folder;
  for (auto agent : {config::AgentKind::Opencode, config::AgentKind::Omp}) {
    config::OpenCodeAcpConfig settings;
    settings.agent = agent;
    const bool omp = agent == config::AgentKind::Omp;
    // The other agent's command is unusable: it is never read.
    settings.opencode = {omp ? "" : "/opt/opencode", {omp ? "" : "acp", "--fast"}};
    settings.omp = {omp ? "/opt/omp" : "", {omp ? "acp" : ""}};
    auto factory = client_factory(settings);
    ASSERT_TRUE(factory);
    EXPECT_EQ(factory->kind(), agent);
    if (omp) {
      auto* made = dynamic_cast<OmpClientFactory*>(factory.get());
      ASSERT_TRUE(made);
      EXPECT_EQ(made->command(), "/opt/omp");
      EXPECT_EQ(made->args(), std::vector<std::string>{"acp"});
    } else {
      auto* made = dynamic_cast<OpencodeClientFactory*>(factory.get());
      ASSERT_TRUE(made);
      EXPECT_EQ(made->command(), "/opt/opencode");
      EXPECT_EQ(made->args(), (std::vector<std::string>{"acp", "--fast"}));
    }
    const auto dir = folder.session_dir();
    auto client = factory->client(dir);
    EXPECT_EQ(client->kind(), agent);
    EXPECT_EQ(client->dir().absolute, dir.absolute);
    EXPECT_EQ(client->dir().mount, "work");
    // Nothing runs before the start.
    EXPECT_EQ(client->try_recv(), ClientEvent::exited(AcpExit{}));
  }
}

// The line that answers request `id`, read from the client (within 20 s); the others go to `others`.
asio::awaitable<std::string> answer_to(AcpClient& client, std::int64_t id, std::vector<std::string>& others) {
  const auto until = Clock::now() + 20s;
  while (auto event = co_await client.recv_until(until)) {
    if (!event->line_text()) break;
    auto inbound = Inbound::parse(*event->line_text());
    if (inbound)
      if (auto* response = std::get_if<Inbound::Response>(&inbound->kind);
          response && response->id == protocol::RequestId::number(id))
        co_return *event->line_text();
    others.push_back(*event->line_text());
  }
  co_return std::string();
}

TEST(Clients, OpencodeOnPathShakesHandsTurnsAnUpdateIntoItsEventAndStops) {
  AgentFolder folder;
  const auto bin = folder.link_agent("opencode");
  testing::acp::ScopedEnv path("PATH", bin.string() + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : ""));
  const auto scenario = folder.scenario(Json::parse(R"({"on": {"initialize": {"steps": [
    {"do": "default"},
    {"do": "update", "session": "ses_x", "update": {"sessionUpdate": "tool_call", "toolCallId": "c1", "title": "Read a.rs",
      "kind": "read", "locations": [{"path": "${cwd}/src/a.rs", "line": 3}], "_meta": {"x": 1}}}
  ]}}})"));
  testing::acp::ScopedEnv named("FAKE_ACP_SCENARIO", scenario);

  const auto factory = client_factory(config::OpenCodeAcpConfig{});
  const auto dir = folder.session_dir();
  struct Seen {
    std::string answer;
    std::vector<std::string> others;
    AcpExit exit;
  };
  auto seen = testing::run_sync(
      [&]() -> asio::awaitable<Seen> {
        Seen s;
        auto client = factory->client(dir);
        auto started = co_await client->start();
        EXPECT_TRUE(started) << started.error().message();
        protocol::InitializeRequest hello;
        hello.client_info = protocol::Implementation{"quorvane-relay", std::nullopt, "0.1.0"};
        std::string line = *jsonrpc::request(0, hello);
        {
          auto result = co_await client->send(std::move(line));
          EXPECT_TRUE(result);
        }
        s.answer = co_await answer_to(*client, 0, s.others);
        auto update = co_await client->recv_until(Clock::now() + 20s);
        if (update && update->line_text()) s.others.push_back(*update->line_text());
        s.exit = co_await client->stop();
        co_return s;
      }(),
      2);

  auto answer = Inbound::parse(seen.answer);
  ASSERT_TRUE(answer) << seen.answer;
  auto initialized = decode<protocol::InitializeRequest>(std::get<Inbound::Response>(answer->kind).outcome);
  ASSERT_TRUE(initialized) << initialized.error().message();
  EXPECT_EQ(initialized->protocol_version, 1);

  ASSERT_EQ(seen.others.size(), 1u);
  auto update = Inbound::parse(seen.others.front());
  ASSERT_TRUE(update);
  auto* notification = std::get_if<Inbound::Notification>(&update->kind);
  ASSERT_TRUE(notification);
  EXPECT_EQ(notification->method.kind, AgentMethod::Kind::SessionUpdate);
  auto params = protocol::from_json<protocol::SessionNotification>(notification->params);
  ASSERT_TRUE(params) << params.error().message();
  auto event = AgentControlEvent::from_update(std::move(params->update), dir.root);
  auto text = json::to_text(event);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            R"({"type":"tool_call","tool_call_id":"c1","title":"Read a.rs","kind":"read","status":"pending",)"
            R"("content":[],"locations":[{"path":{"scope":"mount","path":"project/src/a.rs"},"line":3}]})");

  EXPECT_EQ(seen.exit, (AcpExit{0, std::nullopt, ""}));
  const Json start = folder.started();
  EXPECT_EQ(start["argv"], Json::array({(bin / "opencode").string(), "acp"}));
  EXPECT_EQ(start["cwd"], (folder.root() / "project").string());
  EXPECT_TRUE(testing::group_gone_soon(start["pgid"].get<pid_t>()));
}

TEST(Clients, OmpOnPathRenamesTheSessionBeforeItsFirstPrompt) {
  AgentFolder folder;
  const auto bin = folder.link_agent("omp");
  testing::acp::ScopedEnv path("PATH", bin.string() + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : ""));
  testing::acp::ScopedEnv named("FAKE_ACP_SCENARIO", folder.scenario(Json::object()));
  config::OpenCodeAcpConfig settings;
  settings.agent = config::AgentKind::Omp;
  settings.opencode.command = "/nonexistent/opencode";
  const auto factory = client_factory(settings);
  const std::string prompt = *jsonrpc::request(
      2, protocol::PromptRequest{"ses_fake_1", {protocol::ContentBlock{protocol::TextContent{"Add a README"}}}});
  auto exit = testing::run_sync(
      [&]() -> asio::awaitable<AcpExit> {
        std::vector<std::string> others;
        auto client = factory->client(folder.session_dir());
        {
          auto result = co_await client->start();
          EXPECT_TRUE(result);
        }
        std::string hello = *jsonrpc::request(0, protocol::InitializeRequest{});
        {
          auto result = co_await client->send(std::move(hello));
          EXPECT_TRUE(result);
        }
        {
          auto answer = co_await answer_to(*client, 0, others);
          EXPECT_FALSE(answer.empty());
        }
        protocol::NewSessionRequest open_new{client->dir().absolute};
        std::string opening = *jsonrpc::request(1, open_new);
        {
          auto result = co_await client->send(std::move(opening));
          EXPECT_TRUE(result);
        }
        {
          auto answer = co_await answer_to(*client, 1, others);
          EXPECT_FALSE(answer.empty());
        }
        {
          auto result = co_await client->send(prompt);
          EXPECT_TRUE(result);
        }
        {
          auto answer = co_await answer_to(*client, 2, others);
          EXPECT_FALSE(answer.empty());
        }
        co_return co_await client->stop();
      }(),
      2);
  EXPECT_EQ(exit, (AcpExit{0, std::nullopt, ""}));
  const auto received = folder.received();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[2],
            R"({"jsonrpc":"2.0","id":"quorvane-relay-title","method":"session/prompt","params":{"sessionId":"ses_fake_1",)"
            R"("prompt":[{"type":"text","text":"/rename Add a README"}]}})");
  EXPECT_EQ(received[3], prompt);
  EXPECT_EQ(folder.started()["argv"], Json::array({(bin / "omp").string(), "acp"}));
  EXPECT_TRUE(testing::group_gone_soon(folder.started()["pgid"].get<pid_t>()));
}

}  // namespace
}  // namespace relay::plugins::opencode_acp::acp
