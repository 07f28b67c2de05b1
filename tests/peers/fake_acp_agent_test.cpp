// The fake coding agent itself, run through plain pipes: its default answers,
// its scripts and waits, the faults it produces, and what it records.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/peer_process.hpp"
#include "support/temp_dir.hpp"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The agent as a child with its three standard streams piped to the test, in
// a process group of its own (killed with the test's end).
class AgentProcess {
 public:
  AgentProcess(std::vector<std::string> argv, const fs::path& cwd, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = std::move(extra_env);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir = cwd.string();
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::close_range(3, ~0U, 0);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~AgentProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }

  pid_t pid() const { return pid_; }

  void send(std::string_view line) {
    std::string data(line);
    data += '\n';
    ASSERT_EQ(::write(in_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  void close_input() {
    ::close(in_);
    in_ = -1;
  }

  // The next line of its output, without "\n"; none at the end of output or after 10 s.
  std::optional<std::string> line() {
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      if (!fill(out_)) return std::nullopt;
    }
  }
  // Everything it writes until its output ends (within 10 s).
  std::string rest() {
    while (fill(out_)) {
    }
    return std::exchange(buffer_, {});
  }
  std::string errors() {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }

  // Its exit status (waited for at most 10 s), or -1.
  int wait() {
    for (int i = 0; i < 1000 && !status_; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      else std::this_thread::sleep_for(10ms);
    }
    return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }
  bool running() {
    int status = 0;
    if (status_ || ::waitpid(pid_, &status, WNOHANG) != 0) return false;
    return true;
  }

 private:
  bool fill(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

std::string agent_script() { return peer_script("fake_acp_agent.py"); }

std::vector<Json> read_transcript(const fs::path& path) {
  std::vector<Json> entries;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) entries.push_back(Json::parse(line));
  return entries;
}

// The transcript once an entry of `kind` is in it (looked for during at most 10 s).
std::vector<Json> transcript_with(const fs::path& path, std::string_view kind) {
  for (int i = 0; i < 1000; ++i) {
    auto entries = read_transcript(path);
    for (const auto& e : entries)
      if (e["kind"] == kind) return entries;
    std::this_thread::sleep_for(10ms);
  }
  return read_transcript(path);
}

std::vector<std::string> received(const std::vector<Json>& transcript) {
  std::vector<std::string> lines;
  for (const auto& e : transcript)
    if (e["kind"] == "recv") lines.push_back(e["line"]);
  return lines;
}

fs::path write_scenario(const TempDir& dir, Json scenario) {
  scenario["transcript"] = (dir / "transcript.jsonl").string();
  const fs::path path = dir / "scenario.json";
  std::ofstream(path) << scenario.dump();
  return path;
}

TEST(FakeAcpAgent, AnswersEveryMethodAndRecordsWhatItGot) {
  TempDir dir;
  fs::create_directory(dir / "work");
  const auto scenario = write_scenario(dir, Json::parse(R"({
    "session_id": "ses_9",
    "list_pages": {"": {"sessions": [{"sessionId": "a", "cwd": "${cwd}"}], "nextCursor": "c2"},
                   "c2": {"sessions": []}},
    "replay": [{"sessionUpdate": "user_message_chunk", "content": {"type": "text", "text": "before"}}],
    "prompt_updates": [{"sessionUpdate": "agent_message_chunk", "messageId": "m", "content": {"type": "text", "text": "re: ${prompt}"}}],
    "config_options": [{"id": "think", "name": "Think", "type": "boolean", "currentValue": false}]
  })"));
  AgentProcess agent({agent_script(), "--flag", scenario.string()}, dir / "work");

  const std::pair<std::string_view, std::vector<std::string_view>> exchanges[] = {
      {R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})",
       {R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":1,"agentCapabilities":{"loadSession":true,"sessionCapabilities":{"list":{},"close":{}}},"agentInfo":{"name":"fake-acp-agent","title":"Fake ACP agent","version":"0.0.1"}}})"}},
      {R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/srv/work","mcpServers":[]}})",
       {R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"ses_9","configOptions":[{"id":"think","name":"Think","type":"boolean","currentValue":false}]}})"}},
      {R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":"ses_9","prompt":[{"type":"text","text":"hi"},{"type":"text","text":"there"}]}})",
       {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_9","update":{"sessionUpdate":"agent_message_chunk","messageId":"m","content":{"type":"text","text":"re: hi\nthere"}}}})",
        R"({"jsonrpc":"2.0","id":2,"result":{"stopReason":"end_turn"}})"}},
      {R"({"jsonrpc":"2.0","id":3,"method":"session/set_config_option","params":{"sessionId":"ses_9","configId":"think","type":"boolean","value":true}})",
       {R"({"jsonrpc":"2.0","id":3,"result":{"configOptions":[{"id":"think","name":"Think","type":"boolean","currentValue":true}]}})"}},
      {R"({"jsonrpc":"2.0","id":4,"method":"session/set_config_option","params":{"sessionId":"ses_9","configId":"nope","value":"x"}})",
       {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Invalid params"}})"}},
      {R"({"jsonrpc":"2.0","id":5,"method":"session/list","params":{"cwd":"/srv/work"}})",
       {R"({"jsonrpc":"2.0","id":5,"result":{"sessions":[{"sessionId":"a","cwd":"/srv/work"}],"nextCursor":"c2"}})"}},
      {R"({"jsonrpc":"2.0","id":6,"method":"session/list","params":{"cwd":"/srv/work","cursor":"c2"}})",
       {R"({"jsonrpc":"2.0","id":6,"result":{"sessions":[]}})"}},
      {R"({"jsonrpc":"2.0","id":7,"method":"session/list","params":{"cursor":"zz"}})",
       {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Invalid params"}})"}},
      {R"({"jsonrpc":"2.0","id":8,"method":"session/load","params":{"sessionId":"old","cwd":"/srv/work","mcpServers":[]}})",
       {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"old","update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"before"}}}})",
        R"({"jsonrpc":"2.0","id":8,"result":{"configOptions":[{"id":"think","name":"Think","type":"boolean","currentValue":true}]}})"}},
      {R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"old"}})", {}},
      {R"({"jsonrpc":"2.0","id":"x","method":"fs/read_text_file","params":{}})",
       {R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"Method not found"}})"}},
      {R"({"jsonrpc":"2.0","id":9,"method":"session/close","params":{"sessionId":"old"}})",
       {R"({"jsonrpc":"2.0","id":9,"result":{}})"}},
  };
  std::vector<std::string> sent;
  for (const auto& [request, answers] : exchanges) {
    agent.send(request);
    sent.emplace_back(request);
    for (auto answer : answers) EXPECT_EQ(agent.line(), std::optional<std::string>(answer)) << request;
  }
  agent.close_input();
  EXPECT_EQ(agent.rest(), "");
  EXPECT_EQ(agent.wait(), 0);

  const auto transcript = read_transcript(dir / "transcript.jsonl");
  ASSERT_FALSE(transcript.empty());
  const Json& start = transcript.front();
  EXPECT_EQ(start["kind"], "start");
  EXPECT_EQ(start["argv"], Json::array({agent_script(), "--flag", scenario.string()}));
  EXPECT_EQ(start["cwd"], fs::canonical(dir / "work").string());
  EXPECT_EQ(start["pid"], agent.pid());
  EXPECT_EQ(start["pgid"], agent.pid());
  ASSERT_EQ(start["fds"].size(), 3u) << start["fds"].dump();
  for (int fd = 0; fd < 3; ++fd) {
    EXPECT_EQ(start["fds"][fd]["fd"], fd);
    EXPECT_TRUE(start["fds"][fd]["target"].get<std::string>().starts_with("pipe:[")) << start["fds"].dump();
  }
  EXPECT_EQ(received(transcript), sent);
  EXPECT_EQ(transcript[transcript.size() - 2]["kind"], "eof");
  EXPECT_EQ(transcript.back(), (Json{{"kind", "exit"}, {"code", 0}}));
}

std::size_t index_of(const std::vector<Json>& transcript, std::string_view kind, std::string_view line) {
  for (std::size_t i = 0; i < transcript.size(); ++i)
    if (transcript[i]["kind"] == kind && transcript[i].value("line", "") == line) return i;
  return transcript.size();
}

TEST(FakeAcpAgent, ScriptsWaitForTheRelaysAnswersWhileServingOtherRequests) {
  TempDir dir;
  const auto scenario = write_scenario(dir, Json::parse(R"({
    "on": {"session/prompt": {"steps": [
      {"do": "permission", "id": 4},
      {"do": "wait_answer", "id": 4},
      {"do": "request", "id": "r1", "method": "fs/read_text_file", "params": {"sessionId": "${sessionId}", "path": "/etc/hosts"}},
      {"do": "wait_answer", "id": "r1"},
      {"do": "permission", "id": 5, "options": [{"optionId": "ok", "name": "OK", "kind": "allow_always"}]},
      {"do": "cancel_request", "id": 5},
      {"do": "wait_method", "method": "session/cancel"},
      {"do": "reply", "result": {"stopReason": "cancelled"}}
    ]}}
  })"));
  AgentProcess agent({agent_script(), scenario.string()}, dir.path());
  agent.send(R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}})");
  ASSERT_TRUE(agent.line());
  agent.send(R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":"ses_fake_1","prompt":[]}})");
  EXPECT_EQ(agent.line(),
            R"({"jsonrpc":"2.0","id":4,"method":"session/request_permission","params":{"sessionId":"ses_fake_1",)"
            R"("toolCall":{"toolCallId":"call_1","title":"Write a file","kind":"edit","status":"pending"},)"
            R"("options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},{"optionId":"reject","name":"Reject","kind":"reject_once"}]}})");
  // While the prompt waits, other requests are answered; an answer with the text id "4" is not the answer to 4.
  const std::string text_four = R"({"jsonrpc":"2.0","id":"4","result":{"outcome":{"outcome":"cancelled"}}})";
  const std::string number_four = R"({"jsonrpc":"2.0","id":4,"result":{"outcome":{"outcome":"selected","optionId":"allow"}}})";
  agent.send(text_four);
  agent.send(R"({"jsonrpc":"2.0","id":3,"method":"session/close","params":{}})");
  EXPECT_EQ(agent.line(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  agent.send(number_four);
  const std::string r1 =
      R"({"jsonrpc":"2.0","id":"r1","method":"fs/read_text_file","params":{"sessionId":"ses_fake_1","path":"/etc/hosts"}})";
  EXPECT_EQ(agent.line(), r1);
  agent.send(R"({"jsonrpc":"2.0","id":"r1","error":{"code":-32601,"message":"Method not found"}})");
  EXPECT_EQ(agent.line(),
            R"({"jsonrpc":"2.0","id":5,"method":"session/request_permission","params":{"sessionId":"ses_fake_1",)"
            R"("toolCall":{"toolCallId":"call_1","title":"Write a file","kind":"edit","status":"pending"},)"
            R"("options":[{"optionId":"ok","name":"OK","kind":"allow_always"}]}})");
  EXPECT_EQ(agent.line(), R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":5}})");
  agent.send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"ses_fake_1"}})");
  EXPECT_EQ(agent.line(), R"({"jsonrpc":"2.0","id":2,"result":{"stopReason":"cancelled"}})");
  agent.close_input();
  EXPECT_EQ(agent.wait(), 0);

  // The script went on only after the number 4 arrived.
  const auto transcript = read_transcript(dir / "transcript.jsonl");
  const std::size_t got_text = index_of(transcript, "recv", text_four);
  const std::size_t got_number = index_of(transcript, "recv", number_four);
  const std::size_t asked = index_of(transcript, "sent", r1);
  ASSERT_LT(asked, transcript.size());
  EXPECT_LT(got_text, got_number);
  EXPECT_LT(got_number, asked);
}

TEST(FakeAcpAgent, WritesTheFaultsItIsToldTo) {
  TempDir dir;
  const auto scenario = write_scenario(dir, Json::parse(R"({
    "on_start": [
      {"do": "stderr", "text": "warming up"},
      {"do": "raw", "text": "not json"},
      {"do": "raw", "hex": "7b22ff227d"},
      {"do": "raw", "text": "x", "repeat": 100000},
      {"do": "send", "message": {"jsonrpc": "2.0", "id": "late", "result": null}}
    ],
    "on": {"session/prompt": {"steps": [
      {"do": "updates", "count": 3, "update": {"sessionUpdate": "agent_thought_chunk", "content": {"type": "text", "text": "part ${n}"}}},
      {"do": "raw", "text": "{\"partial\":", "newline": false},
      {"do": "exit", "code": 3}
    ]}}
  })"));
  AgentProcess agent({agent_script(), scenario.string()}, dir.path());
  EXPECT_EQ(agent.line(), "not json");
  EXPECT_EQ(agent.line(), "{\"\xff\"}");
  EXPECT_EQ(agent.line(), std::string(100000, 'x'));
  EXPECT_EQ(agent.line(), R"({"jsonrpc":"2.0","id":"late","result":null})");
  agent.send(R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":"s","prompt":[]}})");
  for (int n = 0; n < 3; ++n)
    EXPECT_EQ(agent.line(), R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"","update":)"
                            R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"part )" +
                                std::to_string(n) + R"("}}}})");
  EXPECT_EQ(agent.rest(), R"({"partial":)");
  EXPECT_EQ(agent.wait(), 3);  // mid-prompt, with its input still open
  EXPECT_EQ(agent.errors(), "warming up\n");
  const auto transcript = read_transcript(dir / "transcript.jsonl");
  EXPECT_EQ(transcript.back(), (Json{{"kind", "exit"}, {"code", 3}}));
}

// The target of one of a process's descriptors.
std::string fd_target(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "fd" / std::to_string(fd), ec).string();
}

// Agents started from one scenario name their sessions apart when the id holds "${pid}".
TEST(FakeAcpAgent, NamesItsSessionAfterItsProcess) {
  TempDir dir;
  const auto scenario = write_scenario(dir, Json::parse(R"({"session_id": "ses_${pid}_x"})"));
  AgentProcess agent({"/usr/bin/python3", agent_script(), scenario.string()}, dir.path());
  agent.send(R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/tmp","mcpServers":[]}})");
  const auto answer = agent.line();
  ASSERT_TRUE(answer);
  EXPECT_EQ(Json::parse(*answer)["result"]["sessionId"], "ses_" + std::to_string(agent.pid()) + "_x") << *answer;
}

TEST(FakeAcpAgent, RunsAsOpencodeFromItsEnvironmentIgnoresEofAndLeavesGrandchildren) {
  TempDir dir;
  const auto scenario = write_scenario(dir, Json::parse(R"({
    "on_eof": "ignore",
    "on_start": [
      {"do": "spawn", "group": "same", "hold": ["stderr"], "secs": 60},
      {"do": "spawn", "group": "new", "hold": ["stdout"], "secs": 60}
    ]
  })"));
  fs::create_directory(dir / "bin");
  fs::create_symlink(agent_script(), dir / "bin" / "opencode");
  const std::string command = (dir / "bin" / "opencode").string();
  std::optional<pid_t> outside;
  {
    AgentProcess agent({command, "acp"}, dir.path(), {"FAKE_ACP_SCENARIO=" + scenario.string()});
    agent.close_input();
    const auto transcript = transcript_with(dir / "transcript.jsonl", "eof");
    EXPECT_TRUE(agent.running());  // the end of its input did not end it

    ASSERT_GE(transcript.size(), 3u);
    const Json& start = transcript[0];
    EXPECT_EQ(start["argv"], Json::array({command, "acp"}));
    EXPECT_EQ(start["scenario"], scenario.string());
    EXPECT_EQ(start["env"]["FAKE_ACP_SCENARIO"], scenario.string());
    std::vector<Json> spawned;
    for (const auto& e : transcript)
      if (e["kind"] == "note" && e["what"] == "spawned") spawned.push_back(e);
    ASSERT_EQ(spawned.size(), 2u);
    const pid_t inside = spawned[0]["pid"];
    outside = spawned[1]["pid"].get<pid_t>();
    EXPECT_EQ(spawned[0]["pgid"], agent.pid());
    EXPECT_EQ(spawned[1]["pgid"], *outside);
    // Each holds the stream it was told to: the agent's own pipes.
    EXPECT_EQ(fd_target(inside, 2), start["fds"][2]["target"]);
    EXPECT_NE(fd_target(inside, 1), start["fds"][1]["target"]);
    EXPECT_EQ(fd_target(*outside, 1), start["fds"][1]["target"]);
    EXPECT_NE(fd_target(*outside, 2), start["fds"][2]["target"]);

    ::kill(-agent.pid(), SIGKILL);  // the agent and the grandchild in its group
    EXPECT_EQ(agent.wait(), -1);
    EXPECT_EQ(fd_target(*outside, 1), start["fds"][1]["target"]);  // still held outside the group
  }
  if (outside) {
    ::kill(*outside, SIGKILL);
  }
}

}  // namespace
}  // namespace relay::testing
