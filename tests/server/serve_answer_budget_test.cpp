// The real `serve` with a small budget for the answers it holds in memory.
// Clients on a small receive buffer that never read their large answers hold
// no more than the budget: the answers past it wait their turn and are then
// answered 503 with Retry-After, nothing of them written, while a signed
// status and a short read are served; a large read waiting when those
// clients leave is answered whole. A shell run is started only while the
// budget could hold all its output: one sent while those clients hold it is
// answered 503 with Retry-After, never run; one that began before they came
// waits on its writes while there is no room for its output, and is answered
// whole once there is.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "support/relay_server.hpp"
#include "util/base64.hpp"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Large answers may hold 28 MiB of it, an eighth is kept for small ones.
constexpr std::size_t kBudget = 32 << 20;
// Read as base64, a file of 4 MiB makes an answer of 5.6 MB, which takes
// twice that while its text is made: the large room holds four of them, and
// then has no room to make a fifth.
constexpr std::size_t kLargeFile = 4 << 20;
constexpr std::size_t kMostHeld = 4;
constexpr std::string_view kRead = "/api/filesystem/work/read";
constexpr std::string_view kLargeRead = R"({"path": "large.bin", "encoding": "base64", "max_bytes": 8388608})";

class ServeAnswerBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 random(52);
    large_.resize(kLargeFile);
    for (char& c : large_) c = static_cast<char>(random());
    std::ofstream(work_.path() / "large.bin", std::ios::binary) << large_;
    std::ofstream(work_.path() / "small.txt") << std::string(1000, 's');
    config::Config config;
    config.shell.enabled = true;
    config.filesystem.mounts = {{"work", work_.path(), false}};
    auto started = RelayServer::start(
        ServeOptions{.config = config, .env = {{"QUORVANE_RELAY_TEST_ANSWER_BUDGET_BYTES", std::to_string(kBudget)}}});
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    auto key = bind_new_key(server_->home());
    ASSERT_TRUE(key) << key.error().report();
    key_ = *key;
  }

  // A signed POST, each under a nonce of its own (the same request twice in a
  // second would otherwise be a replay).
  SignedCall post(std::string_view target, std::string body) {
    return SignedCall{.method = "POST", .target = std::string(target), .body = std::move(body),
                      .nonce = "n" + std::to_string(++nonces_), .headers = {"Content-Type: application/json"}};
  }

  // `count` more clients on a 4 KiB receive buffer, each asking for the
  // large read and then reading nothing but the head of its answer.
  void send_readers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto headers = signed_headers(*server_, key_, post(kRead, std::string(kLargeRead)));
      ASSERT_TRUE(headers) << headers.error().report();
      headers->emplace_back("Content-Type", "application/json");
      readers_.emplace_back(server_->port(), 4096);
      ASSERT_TRUE(readers_.back().send(signed_post_head(kRead, *headers, kLargeRead.size()) + std::string(kLargeRead)));
    }
  }
  // kMostHeld readers whose answers hold all the large room they can.
  void hold_the_room() {
    send_readers(kMostHeld);
    for (const auto& head : reader_heads()) {
      ASSERT_TRUE(head);
      ASSERT_TRUE(head->starts_with("HTTP/1.1 200 OK\r\n")) << *head;
    }
  }
  // The heads of the readers' answers, in order (none for one that got none in time).
  std::vector<std::optional<std::string>> reader_heads() const {
    std::vector<std::optional<std::string>> heads;
    for (const auto& reader : readers_) heads.push_back(reader.read_head(Clock::now() + 20s));
    return heads;
  }

  // The whole answer to a signed request sent on a connection of the test's
  // own, which the relay closes after it ("" when it does not in time).
  std::string sent_once(const SignedCall& call) {
    auto headers = signed_headers(*server_, key_, call);
    EXPECT_TRUE(headers) << headers.error().report();
    if (!headers) return "";
    headers->emplace_back("Content-Type", "application/json");
    headers->emplace_back("Connection", "close");
    RawClient client(server_->port());
    EXPECT_TRUE(client.send(signed_post_head(call.target, *headers, call.body->size()) + *call.body));
    return client.read_to_end(20s).value_or("");
  }

  // Refused once its wait was over, before any byte of its answer (a head
  // read alone, or the whole of what the relay sent).
  static void expect_refused_after_its_wait(const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Retry-After: "), std::string::npos) << answer;
    EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << "a body after the refusal";
  }

  // A signed call that must answer within `limit`.
  HttpReply answered_within(const SignedCall& call, std::chrono::milliseconds limit) {
    const auto asked = Clock::now();
    auto reply = signed_once(*server_, key_, call);
    EXPECT_TRUE(reply) << reply.error().report();
    EXPECT_LT(Clock::now() - asked, limit) << call.target;
    return reply ? *reply : HttpReply{};
  }

  // The large read's answer, whole: its head, then its text with the file's every byte.
  void expect_whole_large_read(const std::string& answer) const {
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
    const std::string content = R"({"mount":"work","path":"large.bin","content":")" + util::base64_encode(large_) +
                                R"(","encoding":"base64","truncated":false,"bytes_read":4194304,"entry":{)";
    const std::size_t body = answer.find("\r\n\r\n") + 4;
    EXPECT_TRUE(answer.compare(body, content.size(), content) == 0) << "the answer is not the file's";
    EXPECT_TRUE(answer.ends_with("}}"));
  }

  TempDir work_;
  std::string large_;
  std::unique_ptr<RelayServer> server_;
  Credentials key_;
  std::vector<RawClient> readers_;
  int nonces_ = 0;
};

TEST_F(ServeAnswerBudget, ReadersThatNeverReadHoldNoMoreThanTheBudgetAndTheRestWaitTheirTurn) {
  send_readers(kMostHeld + 2);

  // Meanwhile small answers are served at once, and a large read finds no room.
  EXPECT_EQ(answered_within(SignedCall{.nonce = "status"}, 2s).status, 200u);
  auto small = answered_within(post(kRead, R"({"path": "small.txt"})"), 2s);
  EXPECT_EQ(small.status, 200u) << small.body;
  EXPECT_NE(small.body.find(std::string(1000, 's')), std::string::npos);
  const std::string refused = sent_once(post(kRead, std::string(kLargeRead)));
  expect_refused_after_its_wait(refused);

  std::size_t held = 0;
  for (const auto& head : reader_heads()) {
    ASSERT_TRUE(head) << "no answer head in time";
    if (head->starts_with("HTTP/1.1 200 OK\r\n")) {
      ++held;
      continue;
    }
    expect_refused_after_its_wait(*head);
  }
  EXPECT_EQ(held, kMostHeld);

  // A large read waits its turn: the readers leave while it waits, and it is answered whole.
  auto waiting = std::async(std::launch::async,
                            [this, call = post(kRead, std::string(kLargeRead))] { return sent_once(call); });
  std::this_thread::sleep_for(1s);
  readers_.clear();
  expect_whole_large_read(waiting.get());
}

// The held answers leave less room than a run's output may take: every
// byte it keeps of both streams, as text and as JSON (a NUL byte takes six).
TEST_F(ServeAnswerBudget, AShellRunSentWhileTheBudgetIsHeldIsRefusedBeforeItRuns) {
  ASSERT_NO_FATAL_FAILURE(hold_the_room());
  const std::string refused = sent_once(post("/api/shell/work/run", R"({"command": "touch ran; echo hello"})"));
  expect_refused_after_its_wait(refused);
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "ran")) << "the refused run ran";
}

TEST_F(ServeAnswerBudget, AShellRunWhoseOutputWouldPassTheBudgetWaitsOnItsWritesAndIsAnsweredWhole) {
  // It begins while there is room, and prints once the readers hold it.
  const std::string run = R"({"command": "until [ -e go ]; do sleep 0.05; done; )"
                          R"(head -c 1100000 /dev/zero; head -c 1100000 /dev/zero >&2; touch wrote"})";
  auto running =
      std::async(std::launch::async, [this, call = post("/api/shell/work/run", run)] { return sent_once(call); });
  std::this_thread::sleep_for(500ms);
  ASSERT_NO_FATAL_FAILURE(hold_the_room());
  std::ofstream(work_.path() / "go") << "";
  // It waits on its writes while the readers hold the room: its output is
  // neither dropped nor cut.
  EXPECT_EQ(running.wait_for(2s), std::future_status::timeout) << "answered while there was no room";
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "wrote")) << "its writes did not wait";

  // Once they leave it goes on, and its answer is written whole: byte for
  // byte what the run printed, past the cap of each stream.
  readers_.clear();
  const std::string whole = running.get();
  ASSERT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole.substr(0, 200);
  EXPECT_TRUE(std::filesystem::exists(work_.path() / "wrote"));
  std::string nuls;
  for (int i = 0; i < 1048576; ++i) nuls += "\\u0000";
  const std::string expected = R"({"mount":"work","path":"","shell":"/bin/sh","exit_code":0,"signal":null,)"
                               R"("timed_out":false,"stdout":")" + nuls + R"(","stderr":")" + nuls +
                               R"(","stdout_truncated":true,"stderr_truncated":true,"duration_ms":)";
  const std::size_t body = whole.find("\r\n\r\n") + 4;
  EXPECT_TRUE(whole.compare(body, expected.size(), expected) == 0) << "the answer is not the run's output";
  EXPECT_TRUE(whole.ends_with("}")) << whole.substr(whole.size() - std::min<std::size_t>(whole.size(), 100));
}

}  // namespace
}  // namespace relay::testing
