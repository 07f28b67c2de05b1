// The Oh My Pi client: the title rename before the first prompt of a new
// session, what it keeps for the owner meanwhile, its time limit, and when no
// rename is sent. The agent is the fake agent as a real process.
#include "plugins/opencode_acp/acp/omp.hpp"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "plugins/opencode_acp/acp/fake_agent.hpp"
#include "plugins/opencode_acp/acp/jsonrpc.hpp"
#include "support/run.hpp"

namespace relay::plugins::opencode_acp::acp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::acp::AgentFolder;
using testing::acp::Json;
using State = OmpAcpClient::TitleState;

std::string prompt_line(std::int64_t id, const std::string& session, std::string text) {
  protocol::PromptRequest request{session, {protocol::ContentBlock{protocol::TextContent{std::move(text)}}}};
  return *jsonrpc::request(id, request);
}

std::string new_session_line(const filesystem::ResolvedMountPath& dir) {
  return *jsonrpc::request(1, protocol::NewSessionRequest{dir.absolute});
}

std::string rename_line(const std::string& session, const std::string& title) {
  return R"({"jsonrpc":"2.0","id":"quorvane-relay-title","method":"session/prompt","params":{"sessionId":")" + session +
         R"(","prompt":[{"type":"text","text":"/rename )" + title + R"("}]}})";
}

bool is_answer_to(const std::string& line, std::int64_t id) {
  auto inbound = Inbound::parse(line);
  if (!inbound) return false;
  auto* response = std::get_if<Inbound::Response>(&inbound->kind);
  return response && response->id == protocol::RequestId::number(id);
}

// Every line up to and including the answer to `id` (within 20 s).
asio::awaitable<std::vector<std::string>> until_answer(AcpClient& client, std::int64_t id) {
  std::vector<std::string> lines;
  const auto until = Clock::now() + 20s;
  while (auto event = co_await client.recv_until(until)) {
    if (!event->line_text()) break;
    lines.push_back(*event->line_text());
    if (is_answer_to(lines.back(), id)) break;
  }
  co_return lines;
}

// Starts the client and exchanges `initialize` (id 0) and the opening line (id 1).
asio::awaitable<void> open(AcpClient& client, const std::string& opening) {
  auto started = co_await client.start();
  EXPECT_TRUE(started) << started.error().message();
  std::string hello = *jsonrpc::request(0, protocol::InitializeRequest{});
  {
    auto sent = co_await client.send(std::move(hello));
    EXPECT_TRUE(sent);
  }
  {
    auto lines = co_await until_answer(client, 0);
    EXPECT_FALSE(lines.empty());
  }
  {
    auto sent = co_await client.send(opening);
    EXPECT_TRUE(sent);
  }
  {
    auto lines = co_await until_answer(client, 1);
    EXPECT_FALSE(lines.empty());
  }
}

// Opens a new session, sends `prompt` (id 2) and gives every line up to its answer.
asio::awaitable<std::vector<std::string>> open_and_prompt(AcpClient& client, std::string prompt) {
  const std::string opening = new_session_line(client.dir());
  co_await open(client, opening);
  {
    auto sent = co_await client.send(std::move(prompt));
    EXPECT_TRUE(sent);
  }
  co_return co_await until_answer(client, 2);
}

std::string chunk(const std::string& text) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_fake_1","update":{"sessionUpdate":"agent_message_chunk","messageId":"msg_1","content":{"type":"text","text":")" +
         text + R"("}}}})";
}

TEST(OmpAcpClient, RenamesANewSessionBeforeItsFirstPromptAndNeverAgain) {
  AgentFolder folder;
  const std::string first = prompt_line(2, "ses_fake_1", "   Fix   the  login\tbug  \n\nthen more text");
  const std::string second = prompt_line(3, "ses_fake_1", "And another thing");
  auto seen = testing::run_sync(
      [&]() -> asio::awaitable<std::pair<std::vector<std::string>, std::vector<std::string>>> {
        OmpAcpClient client(testing::acp::agent_script(), {folder.scenario(Json::object())},
                      folder.session_dir());
        const std::string opening = new_session_line(client.dir());
        co_await open(client, opening);
        EXPECT_EQ(client.title_state(), State::Wanted);
        {
          auto sent = co_await client.send(first);
          EXPECT_TRUE(sent);
        }
        auto after_first = co_await until_answer(client, 2);
        EXPECT_EQ(client.title_state(), State::Settled);
        {
          auto sent = co_await client.send(second);
          EXPECT_TRUE(sent);
        }
        auto after_second = co_await until_answer(client, 3);
        co_await client.stop();
        co_return std::pair{after_first, after_second};
      }(),
      2);
  // The rename's own updates and answer never reach the owner.
  EXPECT_EQ(seen.first, (std::vector<std::string>{chunk("ok"), R"({"jsonrpc":"2.0","id":2,"result":{"stopReason":"end_turn"}})"}));
  EXPECT_EQ(seen.second.size(), 2u);
  const auto received = folder.received();
  ASSERT_EQ(received.size(), 5u);
  EXPECT_EQ(received[2], rename_line("ses_fake_1", "Fix the login bug"));
  EXPECT_EQ(received[3], first);
  EXPECT_EQ(received[4], second);
}

TEST(OmpAcpClient, KeepsWhatArrivesDuringTheRenameInItsOrder) {
  AgentFolder folder;
  const Json scenario = Json::parse(R"({"on": {"session/prompt": [
    {"steps": [
      {"do": "permission", "id": 50},
      {"do": "update", "update": {"sessionUpdate": "session_info_update", "title": "Agent title"}},
      {"do": "update", "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "dropped"}}},
      {"do": "update", "update": {"sessionUpdate": "session_info_update", "title": null}},
      {"do": "notify", "method": "x/other", "params": {}},
      {"do": "raw", "text": "not json"},
      {"do": "send", "message": {"jsonrpc": "2.0", "id": 77, "result": {}}},
      {"do": "send", "message": {"jsonrpc": "2.0", "id": "other", "result": {}}},
      {"do": "error", "code": -32603, "message": "no renames here"}
    ]},
    {"steps": [{"do": "default"}]}
  ]}})");
  auto seen = testing::run_sync(
      [&]() -> asio::awaitable<std::vector<std::string>> {
        OmpAcpClient client(testing::acp::agent_script(), {folder.scenario(scenario)}, folder.session_dir());
        auto lines = co_await open_and_prompt(client, prompt_line(2, "ses_fake_1", "hello"));
        co_await client.stop();
        co_return lines;
      }(),
      2);
  const std::vector<std::string> expected = {
      R"({"jsonrpc":"2.0","id":50,"method":"session/request_permission","params":{"sessionId":"ses_fake_1","toolCall":{"toolCallId":"call_1","title":"Write a file","kind":"edit","status":"pending"},"options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},{"optionId":"reject","name":"Reject","kind":"reject_once"}]}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_fake_1","update":{"sessionUpdate":"session_info_update","title":"Agent title"}}})",
      R"({"jsonrpc":"2.0","method":"x/other","params":{}})",
      "not json",
      R"({"jsonrpc":"2.0","id":77,"result":{}})",
      R"({"jsonrpc":"2.0","id":"other","result":{}})",
      chunk("ok"),
      R"({"jsonrpc":"2.0","id":2,"result":{"stopReason":"end_turn"}})",
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(folder.received()[2], rename_line("ses_fake_1", "hello"));
}

TEST(OmpAcpClient, SendsThePromptWhenTheRenameIsNotAnsweredInTime) {
  auto limits = testing::acp::short_limits(20);
  AgentFolder folder;
  // The rename is answered long after its limit (200 ms here): that late answer reaches the owner.
  const Json scenario = Json::parse(R"({"on": {"session/prompt": [
    {"steps": [{"do": "sleep", "ms": 1500}, {"do": "reply", "result": {"stopReason": "end_turn"}}]},
    {"steps": [{"do": "default"}]}
  ]}})");
  auto seen = testing::run_sync(
      [&]() -> asio::awaitable<std::vector<std::string>> {
        OmpAcpClient client(testing::acp::agent_script(), {folder.scenario(scenario)}, folder.session_dir());
        auto lines = co_await open_and_prompt(client, prompt_line(2, "ses_fake_1", "hello"));
        const auto until = Clock::now() + 20s;
        if (auto late = co_await client.recv_until(until); late && late->line_text()) lines.push_back(*late->line_text());
        co_await client.stop();
        co_return lines;
      }(),
      2);
  EXPECT_EQ(seen, (std::vector<std::string>{chunk("ok"), R"({"jsonrpc":"2.0","id":2,"result":{"stopReason":"end_turn"}})",
                                            R"({"jsonrpc":"2.0","id":"quorvane-relay-title","result":{"stopReason":"end_turn"}})"}));
  const auto received = folder.received();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[2], rename_line("ses_fake_1", "hello"));
}

TEST(OmpAcpClient, NoRenameForAReopenedSessionOrOneTheAgentNamed) {
  struct Case {
    std::string name;
    Json scenario;
    bool reopen;
  };
  const Case cases[] = {
      {"the agent names the session",
       Json::parse(R"({"on": {"session/new": {"steps": [{"do": "default"},
          {"do": "update", "update": {"sessionUpdate": "session_info_update", "title": "Named"}}]}}})"),
       false},
      {"a reopened session", Json::object(), true},
  };
  for (const auto& c : cases) {
    AgentFolder folder;
    const auto dir = folder.session_dir();
    const std::string opening = c.reopen ? *jsonrpc::request(1, protocol::LoadSessionRequest{dir.absolute, "ses_fake_1"})
                                         : new_session_line(dir);
    const std::string prompt = prompt_line(2, "ses_fake_1", "hello");
    testing::run_sync(
        [&]() -> asio::awaitable<void> {
          OmpAcpClient client(testing::acp::agent_script(), {folder.scenario(c.scenario)}, folder.session_dir());
          co_await open(client, opening);
          if (!c.reopen) {
            auto update = co_await client.recv_until(Clock::now() + 20s);  // the agent's title
            EXPECT_TRUE(update && update->line_text()) << c.name;
          }
          EXPECT_EQ(client.title_state(), c.reopen ? State::NotWanted : State::Settled) << c.name;
          {
            auto sent = co_await client.send(prompt);
            EXPECT_TRUE(sent);
          }
          {
            auto lines = co_await until_answer(client, 2);
            EXPECT_EQ(lines.size(), 2u) << c.name;
          }
          co_await client.stop();
        }(),
        2);
    const auto received = folder.received();
    ASSERT_EQ(received.size(), 3u) << c.name;
    EXPECT_EQ(received[2], prompt) << c.name;
  }
}

// What the client reads of the owner's lines, with no agent running: the
// title is wanted after session/new and settled by the first titled prompt.
TEST(OmpAcpClient, TitleStateFollowsTheOwnersLines) {
  const std::string open_new = R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}})";
  const std::string open_load =
      R"({"jsonrpc":"2.0","id":1,"method":"session/load","params":{"sessionId":"s","cwd":"/w","mcpServers":[]}})";
  const std::string image_only =
      R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":"s","prompt":[{"type":"image","mimeType":"image/png","data":"AA=="}]}})";
  const std::string no_params = R"({"jsonrpc":"2.0","id":2,"method":"session/prompt"})";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    State state;
  };
  const Case cases[] = {
      {"nothing sent", {}, State::NotWanted},
      {"a new session", {open_new}, State::Wanted},
      {"a reopened session's prompt", {open_load, prompt_line(2, "s", "hello")}, State::NotWanted},
      {"a prompt before any session", {prompt_line(2, "s", "hello")}, State::NotWanted},
      {"a titled prompt", {open_new, prompt_line(2, "s", "hello")}, State::Settled},
      {"only an image", {open_new, image_only}, State::Wanted},
      {"a prompt without parameters", {open_new, no_params}, State::Wanted},
      {"a line that is not JSON", {open_new, "not json"}, State::Wanted},
      {"a command, then a titled prompt", {open_new, prompt_line(2, "s", "/compact"), prompt_line(3, "s", "hi")},
       State::Settled},
      {"a command only", {open_new, prompt_line(2, "s", "  \n /compact\nmore")}, State::Wanted},
      {"another session/new", {open_new, prompt_line(2, "s", "hello"), open_new}, State::Wanted},
  };
  for (const auto& c : cases) {
    AgentFolder folder;
    OmpAcpClient client(testing::acp::agent_script(), {}, folder.session_dir());
    testing::run_sync([&]() -> asio::awaitable<void> {
      for (const auto& line : c.lines) {
        auto sent = co_await client.send(line);
        EXPECT_TRUE(!sent && sent.error().is<AcpError::AgentExited>()) << c.name;
      }
    }());
    EXPECT_EQ(client.title_state(), c.state) << c.name;
  }
}

TEST(OmpAcpClient, IsTitleWantsATextTitle) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"sessionId":"s","update":{"sessionUpdate":"session_info_update","title":"T"}})", true},
      {R"({"sessionId":"s","update":{"sessionUpdate":"session_info_update","title":null}})", false},
      {R"({"sessionId":"s","update":{"sessionUpdate":"session_info_update","updatedAt":"2025-01-01T00:00:00Z"}})",
       false},
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"T"}}})",
       false},
      {R"({"update":{"sessionUpdate":"session_info_update","title":"T"}})", false},
      {"null", false},
  };
  for (const auto& [params, expected] : cases) EXPECT_EQ(is_title(params), expected) << params;
}

}  // namespace
}  // namespace relay::plugins::opencode_acp::acp
