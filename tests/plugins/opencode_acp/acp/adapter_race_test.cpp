// A session's actor under load: a stream of updates while commands arrive,
// a cancel crossing the prompt's answer, and an option change the agent
// answers too late.
#include <atomic>
#include <chrono>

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

TEST(AcpAdapterRaces, TenThousandUpdatesWhileCommandsArriveLoseNothing) {
  AgentSession s;
  const Json update = {{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", "t${n}"}}}};
  const Json scenario = {
      {"on", {{"session/prompt", {{"steps", Json::array({step("updates", {{"count", 10000}, {"update", update}}),
                                                         step("default")})}}}}}};
  testing::run_sync(
      [&]() -> asio::awaitable<void> {
        auto started = co_await AcpAdapter::start(s.client(scenario), std::nullopt, s.sink());
        EXPECT_TRUE(started);
        if (!started) co_return;
        const AcpAdapter adapter = started->adapter;
        auto seq = co_await adapter.prompt("stream");
        EXPECT_TRUE(seq && *seq == 2u);
        // Commands from several tasks at once while the stream runs; every one is answered.
        // The tasks run on both threads, so the count is atomic.
        std::atomic<int> answered{0};
        auto ex = co_await asio::this_coro::executor;
        for (int t = 0; t < 4; ++t)
          asio::co_spawn(ex, [&, adapter]() -> asio::awaitable<void> {
            for (int i = 0; i < 50; ++i) {
              auto summary = co_await adapter.summary();
              EXPECT_TRUE(summary);
              const RequestId unknown = RequestId::number(1000 + i);
              auto answer = co_await adapter.respond_permission(unknown, "allow");
              EXPECT_TRUE(!answer && answer.error().is<AcpError::PermissionNotFound>());
              ++answered;
            }
          }, asio::detached);
        for (int i = 0; i < 3000 && answered < 200; ++i) co_await testing::sleep_for(10ms);
        EXPECT_EQ(answered.load(), 200);
        for (int i = 0; i < 3000; ++i) {
          auto read = co_await adapter.read();
          if (read && !read->view.prompt) break;
          co_await testing::sleep_for(10ms);
        }
        auto read = co_await adapter.read();
        EXPECT_TRUE(read);
        if (read) {
          // Chunks without a message id keep one entry each: every number is there, in order.
          std::size_t thoughts = 0;
          for (std::size_t i = 0; i < read->events.size(); ++i) {
            EXPECT_EQ(read->events[i].seq, i + 1);
            if (auto* t = std::get_if<E::AgentThoughtChunk>(&read->events[i].event.kind)) {
              EXPECT_EQ(std::get<ContentPart::Text>(t->chunk.content.kind).text, "t" + std::to_string(thoughts));
              ++thoughts;
            }
          }
          EXPECT_EQ(thoughts, 10000u);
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

}  // namespace
}  // namespace relay::plugins::opencode_acp::acp
