// A session's actor under load: a stream of updates while commands arrive,
// a cancel crossing the prompt's answer, an option change the agent answers
// too late, and more callers at once than the command queue holds.
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "plugins/opencode_acp/acp/adapter.hpp"
#include "plugins/opencode_acp/acp/adapter_harness.hpp"

namespace relay::plugins::opencode_acp::acp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::acp::AgentSession;
using testing::acp::Json;
using E = AgentControlEvent;

Json step(std::string name, Json extra = Json::object()) {
  extra["do"] = name;
  return extra;
}

TEST(AcpAdapterRaces, CommandsAreAnsweredWhileAStreamRunsAndTheStreamLosesNothing) {
  AgentSession s;
  // The agent writes as fast as the pipe takes it, far more than the relay
  // handles while the commands below are served; the cancel at the end stops it.
  constexpr int kUpdates = 200000;
  const Json update = {{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", "t${n}"}}}};
  const Json scenario = {
      {"on", {{"session/prompt", {{"steps", Json::array({step("stream", {{"count", kUpdates}, {"update", update}}),
                                                         step("default")})}}}}}};
  testing::run_sync(
      [&]() -> asio::awaitable<void> {
        auto started = co_await AcpAdapter::start(s.client(scenario), std::nullopt, s.sink());
        EXPECT_TRUE(started);
        if (!started) co_return;
        const AcpAdapter adapter = started->adapter;
        auto seq = co_await adapter.prompt("stream");
        EXPECT_TRUE(seq && *seq == 2u);
        // Commands from several tasks at once while the stream runs; every one
        // is answered, and answered while the prompt still runs. The tasks run
        // on both threads, so the counts are atomic.
        std::atomic<int> answered{0}, while_streaming{0};
        auto ex = co_await asio::this_coro::executor;
        for (int t = 0; t < 4; ++t)
          asio::co_spawn(ex, [&, adapter]() -> asio::awaitable<void> {
            for (int i = 0; i < 50; ++i) {
              auto summary = co_await adapter.summary();
              EXPECT_TRUE(summary);
              if (summary && summary->prompt_seq) ++while_streaming;
              const RequestId unknown = RequestId::number(1000 + i);
              auto answer = co_await adapter.respond_permission(unknown, "allow");
              EXPECT_TRUE(!answer && answer.error().is<AcpError::PermissionNotFound>());
              ++answered;
            }
          }, asio::detached);
        for (int i = 0; i < 3000 && answered < 200; ++i) co_await testing::sleep_for(10ms);
        EXPECT_EQ(answered.load(), 200);
        EXPECT_EQ(while_streaming.load(), 200) << "commands waited for the end of the stream";
        auto cancelled = co_await adapter.cancel();
        EXPECT_TRUE(cancelled && seq && *cancelled == *seq) << "the stream ended before the commands were answered";
        for (int i = 0; i < 3000; ++i) {
          auto summary = co_await adapter.summary();
          if (summary && !summary->prompt_seq) break;
          co_await testing::sleep_for(10ms);
        }
        auto read = co_await adapter.read();
        EXPECT_TRUE(read);
        if (read) {
          EXPECT_FALSE(read->view.prompt);
          // Chunks without a message id keep one entry each: every number the agent sent is there, in order.
          int sent = -1;
          for (const auto& entry : s.folder.transcript())
            if (entry.value("what", "") == "stream") sent = entry.value("sent", -1);
          EXPECT_GT(sent, 0);
          EXPECT_LT(sent, kUpdates);
          int thoughts = 0;
          for (std::size_t i = 0; i < read->events.size(); ++i) {
            EXPECT_EQ(read->events[i].seq, i + 1);
            if (auto* t = std::get_if<E::AgentThoughtChunk>(&read->events[i].event.kind)) {
              EXPECT_EQ(std::get<ContentPart::Text>(t->chunk.content.kind).text, "t" + std::to_string(thoughts));
              ++thoughts;
            }
          }
          EXPECT_EQ(thoughts, sent);
          EXPECT_EQ(read->view.last_seq, read->events.size());
        }
        EXPECT_TRUE(co_await adapter.close());
      }(),
      2);
}

TEST(AcpAdapterRaces, ACancelCrossingThePromptsAnswerEndsThePromptOnce) {
  AgentSession s;
  testing::run_sync(
      [&]() -> asio::awaitable<void> {
        auto started = co_await AcpAdapter::start(s.client(Json::object()), std::nullopt, s.sink());
        EXPECT_TRUE(started);
        if (!started) co_return;
        const AcpAdapter adapter = started->adapter;
        for (int round = 0; round < 20; ++round) {
          auto seq = co_await adapter.prompt("quick");
          EXPECT_TRUE(seq);
          if (!seq) break;
          auto cancelled = co_await adapter.cancel();  // before or after the answer: both fine
          EXPECT_TRUE(cancelled && (!*cancelled || **cancelled == *seq));
          EXPECT_TRUE(co_await s.until("prompt_finished", round + 1));
        }
        EXPECT_TRUE(co_await adapter.close());
      }(),
      2);
  EXPECT_EQ(s.count("prompt_started"), 20u);
  EXPECT_EQ(s.count("prompt_finished"), 20u);
  EXPECT_EQ(s.count("prompt_failed"), 0u);
}

TEST(AcpAdapterRaces, AnOptionChangeAnsweredTooLateStillUpdatesTheSession) {
  auto limits = testing::acp::short_limits(20);  // 30 s are 0.6 s
  AgentSession s;
  const Json scenario = {{"on", {{"session/set_config_option", {{"steps", Json::array({step("sleep", {{"ms", 1500}}),
                                                                                        step("default")})}}}}}};
  testing::run_sync(
      [&]() -> asio::awaitable<void> {
        auto started = co_await AcpAdapter::start(s.client(scenario), std::nullopt, s.sink());
        EXPECT_TRUE(started);
        if (!started) co_return;
        const AcpAdapter adapter = started->adapter;
        auto change = co_await adapter.set_config_option("model", std::string("deep"));
        EXPECT_FALSE(change);
        if (!change) {
          EXPECT_EQ(change.error().message(), "the agent did not answer session/set_config_option within 30 seconds");
        }
        EXPECT_TRUE(co_await adapter.read());  // the actor serves meanwhile
        EXPECT_TRUE(co_await s.until("config_option_update"));
        auto read = co_await adapter.read();
        EXPECT_TRUE(read);
        if (read) {
          const auto& model = read->view.config_options.at(0);
          EXPECT_EQ(std::get<ConfigControl::Select>(model.control.kind).current_value, "deep");
        }
        EXPECT_TRUE(co_await adapter.close());
      }(),
      2);
}

TEST(AcpAdapterRaces, CommandsPastAFullQueueWaitForRoomAndAllGoThrough) {
  AgentSession s;
  const auto resume = s.folder.dir().path() / "resume";
  // The option change makes the agent stop reading its input until `resume` exists: the next
  // prompt's write then holds the actor, and commands pile up in the queue.
  const Json scenario = {
      {"on", {{"session/set_config_option",
               {{"steps", Json::array({step("pause_input", {{"until", resume.string()}}), step("default")})}}}}}};
  constexpr int kCallers = 2 * static_cast<int>(kCommandCapacity);
  struct Tally {
    std::atomic<int> answered = 0, failed = 0;
    std::atomic<bool> prompted = false;
  };
  auto tally = std::make_shared<Tally>();
  testing::run_sync(
      [&]() -> asio::awaitable<void> {
        auto started = co_await AcpAdapter::start(s.client(scenario), std::nullopt, s.sink());
        EXPECT_TRUE(started);
        if (!started) co_return;
        const AcpAdapter adapter = started->adapter;
        EXPECT_TRUE(co_await adapter.set_config_option("think", true));
        auto ex = co_await asio::this_coro::executor;
        // A prompt far larger than the pipe holds.
        asio::co_spawn(ex, [adapter, tally]() -> asio::awaitable<void> {
          auto seq = co_await adapter.prompt(std::string(1 << 20, 'p'));
          EXPECT_TRUE(seq);
          tally->prompted = true;
        }, asio::detached);
        EXPECT_TRUE(co_await s.until("prompt_started"));  // the actor is in the prompt's write now
        for (int i = 0; i < kCallers; ++i)
          asio::co_spawn(ex, [adapter, tally, i]() -> asio::awaitable<void> {
            bool ok = false;
            if (i % 3 == 0) {
              ok = (co_await adapter.summary()).has_value();
            } else if (i % 3 == 1) {
              ok = (co_await adapter.read()).has_value();
            } else {
              auto answer = co_await adapter.respond_permission(RequestId::number(5000 + i), "allow");
              ok = !answer && answer.error().is<AcpError::PermissionNotFound>();
            }
            ++(ok ? tally->answered : tally->failed);
          }, asio::detached);
        // While the agent reads nothing, no caller is answered and none is turned away:
        // half of them wait for room in the queue.
        co_await testing::sleep_for(300ms);
        EXPECT_EQ(tally->answered.load() + tally->failed.load(), 0);
        EXPECT_FALSE(tally->prompted.load());
        EXPECT_TRUE(adapter.is_running());
        std::ofstream(resume).put('\n');
        for (int i = 0; i < 2000 && tally->answered.load() + tally->failed.load() < kCallers; ++i)
          co_await testing::sleep_for(10ms);
        EXPECT_EQ(tally->answered.load(), kCallers);
        EXPECT_EQ(tally->failed.load(), 0);
        EXPECT_TRUE(tally->prompted.load());
        EXPECT_TRUE(co_await s.until("prompt_finished"));
        EXPECT_TRUE(co_await adapter.close());
      }(),
      2);
  // The prompt reached the agent whole.
  auto prompts = s.received("session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["params"]["prompt"][0]["text"].get<std::string>().size(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace relay::plugins::opencode_acp::acp
