// Coding-agent session actor against the fake agent: prompt-to-first-chunk
// latency at a bus subscriber beside the agent's own time from taking the
// prompt to writing its first chunk; events per second through the actor
// beside the agent's write rate into a pipe drained by cat; peak memory of a long chatty
// session whose log stays within its bound.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "events/bus.hpp"
#include "load/goals.hpp"
#include "load/peak_memory.hpp"
#include "load/temp_home.hpp"
#include "plugins/filesystem/path_guard.hpp"
#include "plugins/opencode_acp/acp/adapter.hpp"
#include "plugins/opencode_acp/acp/event_log.hpp"
#include "plugins/opencode_acp/acp/opencode.hpp"

extern char** environ;

namespace asio = boost::asio;
using namespace relay;
namespace oa = plugins::opencode_acp::acp;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const std::string kAgent =
    (std::filesystem::path(RELAY_PEERS_DIR) / "fake_acp_agent.py").string();

// Runs `task` to its end on `threads` threads (the actor's strand and the subscriber run beside it).
void run(asio::io_context& io, asio::awaitable<void> task, int threads = 2) {
  asio::co_spawn(io, std::move(task), asio::detached);
  io.restart();
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : helpers) t.join();
}

asio::awaitable<void> sleep_for(std::chrono::microseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls `done` every `step` for at most 120 s; whether it came true.
asio::awaitable<bool> until(const std::function<bool()>& done, std::chrono::microseconds step = 200us) {
  const auto end = Clock::now() + 120s;
  while (!done()) {
    if (Clock::now() >= end) co_return false;
    co_await sleep_for(step);
  }
  co_return true;
}

std::int64_t ns_of(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// When the agent made a transcript entry ("t": CLOCK_MONOTONIC seconds, as steady_clock counts), in nanoseconds.
std::int64_t stamp_ns(const Json& entry) { return std::llround(entry["t"].get<double>() * 1e9); }

// What a bus subscriber saw: the arrival time of every chunk, the prompts finished, lag and the end.
struct Watch {
  bool stamps = true;  // off: count only (the memory run keeps nothing of its own)
  std::mutex mutex;
  std::vector<Clock::time_point> chunks;
  std::atomic<std::size_t> chunk_count = 0, finished = 0;
  std::atomic<std::uint64_t> lagged = 0;
  std::atomic<bool> closed = false;
};

asio::awaitable<void> watch(events::RelayEventReceiver rx, std::shared_ptr<Watch> w) {
  for (;;) {
    auto got = co_await rx.recv();
    const auto at = Clock::now();
    if (auto* event = std::get_if<events::RelayEvent>(&got)) {
      const auto envelope = nlohmann::json::parse(std::get<events::RelayEvent::Acp>(event->kind).envelope.value());
      const std::string type = envelope["event"]["type"];
      if (type == "agent_message_chunk") {
        if (w->stamps) {
          std::lock_guard lock(w->mutex);
          w->chunks.push_back(at);
        }
        ++w->chunk_count;
      } else if (type == "prompt_finished") {
        ++w->finished;
      } else if (type == "session_closed") {
        break;
      }
    } else if (auto* lagged = std::get_if<events::Lagged>(&got)) {
      w->lagged += lagged->count;
    } else {
      break;
    }
  }
  w->closed = true;
}

struct Place {
  std::filesystem::path folder;
  plugins::filesystem::ResolvedMountPath dir;
};

std::string write_scenario(const Place& place, const std::string& name, const Json& scenario) {
  const auto path = place.folder / (name + ".json");
  std::ofstream(path) << scenario.dump();
  return path.string();
}

std::vector<Json> read_transcript(const std::filesystem::path& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line, nullptr, false));
  return out;
}

// A session of the fake agent with `scenario`, a subscriber on its bus, and `body` run against its handle.
asio::awaitable<void> session(const Place& place, const std::string& scenario, std::shared_ptr<Watch> w,
                              std::function<asio::awaitable<void>(const oa::AcpAdapter&)> body) {
  events::RelayEventBus bus;
  asio::co_spawn(co_await asio::this_coro::executor, watch(bus.subscribe(), w), asio::detached);
  auto live = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto client = std::make_unique<oa::OpencodeAcpClient>(kAgent, std::vector<std::string>{scenario}, place.dir);
  auto started = co_await oa::AcpAdapter::start(std::move(client), std::nullopt, oa::AcpSessionSink(bus, live));
  if (!started) {
    std::fprintf(stderr, "the session did not start: %s\n", started.error().message().c_str());
    std::exit(1);
  }
  co_await body(started->adapter);
  if (!co_await started->adapter.close()) std::fprintf(stderr, "the session did not close cleanly\n");
  co_await until([&] { return w->closed.load(); });
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// The fake agent run on its own, its output piped into `cat >/dev/null` (a reader that takes every line as
// it comes): how long it took to write its updates (seconds).
double free_write_secs(const Place& place, const Json& update, std::size_t count) {
  const auto transcript = place.folder / "free-transcript.jsonl";
  std::filesystem::remove(transcript);
  const Json scenario = {{"transcript", transcript.string()},
                         {"read_input", false},
                         {"on_start", Json::array({{{"do", "updates"}, {"count", count}, {"update", update}},
                                                   {{"do", "exit"}}})}};
  const std::string path = write_scenario(place, "free", scenario);
  std::string script = fmt::format("'{}' '{}' </dev/null | cat >/dev/null", kAgent, path);
  char sh[] = "/bin/sh", c[] = "-c";
  char* argv[] = {sh, c, script.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
  waitpid(pid, nullptr, 0);
  std::int64_t first = -1, last = -1;
  for (const auto& e : read_transcript(transcript))
    if (e.is_object() && e.value("kind", "") == "sent" && e.contains("t")) {
      if (first < 0) first = stamp_ns(e);
      last = stamp_ns(e);
    }
  return first < 0 ? -1 : static_cast<double>(last - first) / 1e9;
}

// ---- peak memory of a long chatty session ---------------------------------------------------------

void chatty_memory(asio::io_context& io, const Place& place) {
  constexpr std::size_t kChunks = 100'000;
  const std::string text(2000, 'w');
  const Json update = {{"sessionUpdate", "agent_message_chunk"},
                       {"messageId", "m${n}"},
                       {"content", {{"type", "text"}, {"text", text + "${n}"}}}};
  const Json scenario = {
      {"prompt_updates", Json::array()},
      {"on", {{"session/prompt", {{"steps", Json::array({{{"do", "updates"}, {"count", kChunks}, {"update", update}},
                                                         {{"do", "default"}}})}}}}}};
  const auto path = write_scenario(place, "chatty", scenario);
  auto w = std::make_shared<Watch>();
  w->stamps = false;
  const long before = bench::peak_rss_kib();
  long grown = 0;
  std::size_t kept = 0;
  std::uint64_t first_kept = 0, last_seq = 0;
  const auto t0 = Clock::now();
  run(io, session(place, path, w, [&](const oa::AcpAdapter& adapter) -> asio::awaitable<void> {
        if (!co_await adapter.prompt("talk")) co_return;
        co_await until([&] { return w->finished.load() >= 1; }, 5ms);
        grown = bench::peak_rss_kib() - before;  // before the read below copies the log
        if (auto read = co_await adapter.read()) {
          kept = read->events.size();
          first_kept = kept ? read->events.front().seq : 0;
          last_seq = read->view.last_seq;
        }
      }));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Each chunk's entry is its text and about 150 bytes of envelope.
  const double streamed_mib = static_cast<double>(kChunks) * (text.size() + 150) / (1 << 20);
  const double bound_mib = static_cast<double>(oa::kEventLogMaxBytes) / (1 << 20);
  std::printf("chatty session: %zu chunks (~%.0f MiB of entries) in %.1f s; %zu at the subscriber (%llu lagged); "
              "log keeps %zu entries (seq %llu..%llu); peak memory +%ld KiB (%ld before)\n",
              kChunks, streamed_mib, secs, w->chunk_count.load(), static_cast<unsigned long long>(w->lagged.load()),
              kept, static_cast<unsigned long long>(first_kept), static_cast<unsigned long long>(last_seq), grown,
              before);
  const double grown_mib = grown / 1024.0;
  const bool whole = w->chunk_count + w->lagged >= kChunks && first_kept > 1 && last_seq >= kChunks;
  bench::record_goal("acp_session_memory",
                     fmt::format("+{:.1f} MiB = {:.2f} x bound ({:.0f} MiB streamed)", grown_mib,
                                 grown_mib / bound_mib, streamed_mib),
                     "<= 2 x 64 MiB", whole && grown_mib <= 2 * bound_mib);
}

// ---- prompt to first chunk ------------------------------------------------------------------------

void prompt_latency(asio::io_context& io, const Place& place) {
  constexpr int kWarm = 20, kPrompts = 300;
  const auto transcript = place.folder / "latency-transcript.jsonl";
  const auto path = write_scenario(place, "latency", {{"transcript", transcript.string()}});
  auto w = std::make_shared<Watch>();
  std::vector<Clock::time_point> sent;
  run(io, session(place, path, w, [&](const oa::AcpAdapter& adapter) -> asio::awaitable<void> {
        for (int i = 0; i < kWarm + kPrompts; ++i) {
          sent.push_back(Clock::now());
          if (!co_await adapter.prompt("hi")) co_return;
          if (!co_await until([&] { return w->finished.load() >= static_cast<std::size_t>(i + 1); })) co_return;
        }
      }));
  // The agent's side from its transcript: when it took each prompt, when it wrote the prompt's first chunk.
  std::vector<std::int64_t> read_ns, written_ns;
  bool awaiting_chunk = false;
  for (const auto& e : read_transcript(transcript)) {
    if (!e.is_object()) continue;
    const auto kind = e.value("kind", "");
    if (kind == "recv" && e.contains("line")) {
      auto m = Json::parse(e["line"].get<std::string>(), nullptr, false);
      if (m.is_object() && m.value("method", "") == "session/prompt") {
        read_ns.push_back(stamp_ns(e));
        awaiting_chunk = true;
      }
    } else if (kind == "sent" && awaiting_chunk &&
               e.value("line", "").find("agent_message_chunk") != std::string::npos) {
      written_ns.push_back(stamp_ns(e));
      awaiting_chunk = false;
    }
  }
  const std::size_t n = std::min({sent.size(), w->chunks.size(), read_ns.size(), written_ns.size()});
  std::vector<double> total, agent, to_agent, from_agent;
  for (std::size_t i = kWarm; i < n; ++i) {
    total.push_back(std::chrono::duration<double, std::micro>(w->chunks[i] - sent[i]).count());
    agent.push_back(static_cast<double>(written_ns[i] - read_ns[i]) / 1e3);
    to_agent.push_back(static_cast<double>(read_ns[i] - ns_of(sent[i])) / 1e3);
    from_agent.push_back(static_cast<double>(ns_of(w->chunks[i]) - written_ns[i]) / 1e3);
  }
  const bool whole = total.size() == static_cast<std::size_t>(kPrompts) && w->lagged == 0;
  const double p50 = percentile(total, 0.5), p99 = percentile(total, 0.99);
  const double a50 = percentile(agent, 0.5), a99 = percentile(agent, 0.99);
  std::printf("prompt to first chunk at the subscriber, %zu prompts: p50 %.0f us, p99 %.0f us; the agent's own take "
              "to write: p50 %.0f us, p99 %.0f us; command to agent's take p50 %.0f us, agent's write to "
              "subscriber p50 %.0f us\n",
              total.size(), p50, p99, a50, a99, percentile(to_agent, 0.5), percentile(from_agent, 0.5));
  bench::record_goal("acp_session_prompt_p50", fmt::format("{:.2f} x ({:.0f} / {:.0f} us)", p50 / a50, p50, a50),
                     "<= 3 x", whole && p50 <= 3 * a50);
  bench::record_goal("acp_session_prompt_p99", fmt::format("{:.2f} x ({:.0f} / {:.0f} us)", p99 / a99, p99, a99),
                     "<= 4 x", whole && p99 <= 4 * a99);
}

// ---- events per second ----------------------------------------------------------------------------

void event_rate(asio::io_context& io, const Place& place) {
  constexpr std::size_t kChunks = 100'000;
  // One message streamed in small pieces: each chunk joins the log's last entry.
  const Json update = {{"sessionUpdate", "agent_message_chunk"},
                       {"messageId", "msg_stream"},
                       {"content", {{"type", "text"}, {"text", "piece ${n} "}}}};
  const auto transcript = place.folder / "rate-transcript.jsonl";
  const Json scenario = {
      {"transcript", transcript.string()},
      {"prompt_updates", Json::array()},
      {"on", {{"session/prompt", {{"steps", Json::array({{{"do", "updates"}, {"count", kChunks}, {"update", update}},
                                                         {{"do", "default"}}})}}}}}};
  const auto path = write_scenario(place, "rate", scenario);
  double best_actor = 0, best_in_session = 0, best_free = 0;
  std::size_t delivered = 0;
  std::uint64_t lagged = 0;
  for (int round = 0; round < 3; ++round) {
    std::filesystem::remove(transcript);
    auto w = std::make_shared<Watch>();
    run(io, session(place, path, w, [&](const oa::AcpAdapter& adapter) -> asio::awaitable<void> {
          if (!co_await adapter.prompt("stream")) co_return;
          co_await until([&] { return w->finished.load() >= 1; }, 1ms);
        }));
    delivered = w->chunk_count;
    lagged += w->lagged;
    if (w->chunks.size() < 2) continue;
    const double actor =
        (w->chunks.size() - 1) / std::chrono::duration<double>(w->chunks.back() - w->chunks.front()).count();
    std::int64_t first = -1, last = -1;
    for (const auto& e : read_transcript(transcript))
      if (e.is_object() && e.value("kind", "") == "sent" &&
          e.value("line", "").find("agent_message_chunk") != std::string::npos) {
        if (first < 0) first = stamp_ns(e);
        last = stamp_ns(e);
      }
    const double in_session = last > first ? (kChunks - 1) / (static_cast<double>(last - first) / 1e9) : 0;
    const double free_secs = free_write_secs(place, update, kChunks);
    const double free = free_secs > 0 ? (kChunks - 1) / free_secs : 0;
    best_actor = std::max(best_actor, actor);
    best_in_session = std::max(best_in_session, in_session);
    best_free = std::max(best_free, free);
  }
  std::printf("%zu chunks of one message: %.0f k events/s at the subscriber (%zu delivered, %llu lagged); the agent "
              "wrote %.0f k/s in the session, %.0f k/s into cat (best of 3)\n",
              kChunks, best_actor / 1e3, delivered, static_cast<unsigned long long>(lagged), best_in_session / 1e3,
              best_free / 1e3);
  const double ratio = best_free > 0 ? best_actor / best_free : 0;
  bench::record_goal("acp_session_events",
                     fmt::format("{:.2f} x ({:.0f} / {:.0f} k events/s)", ratio, best_actor / 1e3, best_free / 1e3),
                     ">= 0.6 x", delivered == kChunks && lagged == 0 && ratio >= 0.6);
}

}  // namespace

int main() {
  auto home = bench::TempHome::create();
  if (!home) return 1;
  std::filesystem::create_directories(home->path() / "mount" / "project");
  auto mounts = plugins::filesystem::mounts_from_config({{"work", home->path() / "mount", false}});
  if (!mounts) return 1;
  auto dir = plugins::filesystem::resolve_existing(mounts->front(), "project", true);
  if (!dir) return 1;
  const Place place{home->path(), *dir};
  ::setenv("FAKE_ACP_TIMES", "1", 1);  // the agents stamp their transcripts
  asio::io_context io;
  chatty_memory(io, place);  // first: the high-water mark only ever rises
  prompt_latency(io, place);
  event_rate(io, place);
  return 0;
}
