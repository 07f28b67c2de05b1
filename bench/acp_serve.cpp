// Coding-agent sessions through `serve`, with the fake agent
// (tests/peers/fake_acp_agent.py) as OpenCode and an event sink of this
// bench on loopback:
//  - a signed prompt POST to its first event at the sink (p50/p99), beside the
//    agent's own time from reading the prompt to writing its first chunk (from
//    its transcript, stamped with the shared monotonic clock); the sink's
//    delivery gathers events for up to 100 ms, which the figure includes;
//  - events per second reaching the sink from a burst of chunks, beside the
//    rate at which the agent wrote them;
//  - a read of one session while another session's agent floods the relay
//    (its updates written in large batches built beforehand, so the relay
//    sets the pace) and the sink overflows (p99), beside the same read with
//    no stream running;
//  - the peak memory of `serve` while a chatty agent writes 100 MB of chunks
//    and the only sink never reads, beside its memory before.
// Flags: --prompts=N (default 100).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/model.hpp"
#include "load/goals.hpp"
#include "load/process_stats.hpp"
#include "load/relay_process.hpp"
#include "load/signer.hpp"
#include "load/temp_home.hpp"

namespace {

using namespace relay;
using namespace relay::bench;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using tcp = boost::asio::ip::tcp;
namespace fs = std::filesystem;

const fs::path kAgent = fs::path(RELAY_PEERS_DIR) / "fake_acp_agent.py";
constexpr double kFirstEventGoalMs = 250;   // p99, the sink's 100 ms gathering included
constexpr double kEventRateGoal = 0.25;     // sink events/s over the agent's writes/s
constexpr long kMemoryGoalKib = 160 * 1024;  // growth while the sink stalls (the log keeps 64 MiB)
constexpr std::size_t kBurst = 1000;         // fits the sink's queue of 1024: nothing is dropped
constexpr std::size_t kChatty = 100'000;     // chunks of 1 KiB
constexpr double kReadDuringFloodGoalMs = 100;  // p99
constexpr std::size_t kFlood = 1'000'000;    // updates: seconds of reading for the relay
constexpr std::size_t kFloodBatch = 10'000;  // lines per write, built once: the pipe stays full
constexpr std::size_t kQuietReads = 200;     // the reference: reads with no stream running

double since_ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// ---- the event sink -----------------------------------------------------------------

struct Arrival {
  Clock::time_point at;
  Json event;
};

// Accepts the relay's deliveries on loopback and keeps every event with its
// arrival time; when stalled it accepts connections and never reads them.
// A sink lives until the process ends (its threads block in accept and read).
class Sink {
 public:
  explicit Sink(bool stalled) : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    std::thread([this, stalled] { serve(stalled); }).detach();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Waits until an event after index `from` satisfies `match`; its index.
  template <class Match>
  std::optional<std::size_t> wait_for(std::size_t from, Match match, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < arrivals_.size(); ++i)
        if (match(arrivals_[i].event)) return found.emplace(i), true;
      return false;
    });
    return found;
  }
  Arrival at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return arrivals_[i];
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return arrivals_.size();
  }

 private:
  void serve(bool stalled) {
    std::vector<tcp::socket> held;
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      if (stalled) {
        held.push_back(std::move(socket));
        continue;
      }
      std::thread([this, s = std::move(socket)]() mutable { read_batches(std::move(s)); }).detach();
    }
  }
  void read_batches(tcp::socket socket) {
    boost::asio::streambuf buffer;
    for (;;) {
      boost::system::error_code ec;
      std::size_t head = boost::asio::read_until(socket, buffer, "\r\n\r\n", ec);
      if (ec) return;
      std::string headers(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_begin(buffer.data()) + head);
      buffer.consume(head);
      std::size_t length = 0;
      for (auto at = headers.find("\r\n"); at != std::string::npos; at = headers.find("\r\n", at + 2)) {
        std::string line = headers.substr(at + 2, headers.find("\r\n", at + 2) - at - 2);
        for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (line.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
      }
      if (buffer.size() < length) boost::asio::read(socket, buffer, boost::asio::transfer_exactly(length - buffer.size()), ec);
      if (ec) return;
      std::string body(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_begin(buffer.data()) + length);
      buffer.consume(length);
      const auto now = Clock::now();
      auto batch = Json::parse(body, nullptr, false);
      {
        std::lock_guard lock(mutex_);
        if (batch.is_object())
          for (auto& e : batch["events"]) arrivals_.push_back({now, std::move(e)});
      }
      changed_.notify_all();
      boost::asio::write(socket, boost::asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")), ec);
      if (ec) return;
    }
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Arrival> arrivals_;
};

bool is(const Json& event, std::string_view session, std::string_view type) {
  return event.value("session_id", "") == session && event["envelope"]["event"].value("type", "") == type;
}

// ---- the relay ----------------------------------------------------------------------

struct Reply {
  unsigned status = 0;
  std::string body;
};

// Sends one complete request on a new connection and reads its answer.
Reply send(std::uint16_t port, const std::string& request) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  boost::asio::write(socket, boost::asio::buffer(request), ec);
  boost::asio::streambuf buffer;
  std::size_t head = boost::asio::read_until(socket, buffer, "\r\n\r\n", ec);
  if (ec) return {};
  std::string headers(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_begin(buffer.data()) + head);
  buffer.consume(head);
  Reply reply;
  reply.status = static_cast<unsigned>(std::atoi(headers.c_str() + 9));
  for (auto& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t length = 0;
  if (auto at = headers.find("content-length: "); at != std::string::npos) length = std::stoul(headers.substr(at + 16));
  if (buffer.size() < length) boost::asio::read(socket, buffer, boost::asio::transfer_exactly(length - buffer.size()), ec);
  reply.body.assign(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_begin(buffer.data()) + length);
  return reply;
}

class Bench {
 public:
  Bench(TempHome& home, Signer& signer, RelayProcess& server) : home_(home), signer_(signer), server_(server) {}

  Reply call(std::string_view method, std::string_view path, std::string_view body = {}) {
    const std::string host = fmt::format("127.0.0.1:{}", server_.port());
    std::string request = body.empty() && method == "GET" ? signer_.sign_gets(path, host, 1).front()
                                                          : signer_.sign_with_body(method, path, body, host, 1).front();
    return send(server_.port(), request);
  }
  bool register_sink(std::string_view id, std::uint16_t port) {
    return call("PUT", "/api/events/sink",
                Json{{"sink_id", id}, {"url", fmt::format("http://127.0.0.1:{}/events", port)}, {"token", "t"},
                     {"lease_secs", 3600}}
                    .dump())
               .status == 200;
  }
  // Starts a session whose agent follows `scenario`: its id.
  std::optional<std::string> start(const Json& scenario) {
    std::ofstream(home_.path() / "scenario.json") << scenario.dump();
    auto reply = call("POST", "/api/opencode_acp/sessions", R"({"cwd":{"mount":"work","path":""}})");
    if (reply.status != 201) {
      std::fprintf(stderr, "start answered %u: %s\n", reply.status, reply.body.c_str());
      return std::nullopt;
    }
    return Json::parse(reply.body)["session"]["session_id"].get<std::string>();
  }
  unsigned prompt(const std::string& session) {
    return call("POST", fmt::format("/api/opencode_acp/sessions/{}/prompt", session), R"({"text":"hi"})").status;
  }
  // The session's view, or null when it could not be read.
  Json read(const std::string& session) {
    auto reply = call("GET", fmt::format("/api/opencode_acp/sessions/{}", session));
    if (reply.status != 200) return Json();
    return Json::parse(reply.body, nullptr, false)["session"];
  }
  std::vector<Json> transcript() {
    std::vector<Json> out;
    std::ifstream in(home_.path() / "transcript.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line, nullptr, false));
    return out;
  }

 private:
  TempHome& home_;
  Signer& signer_;
  RelayProcess& server_;
};

Status write_settings(const TempHome& home) {
  auto c = config::Config::defaults();
  c.audio.enabled = c.hue.enabled = c.filesystem.enabled = false;
  fs::create_directories(home.path() / "work");
  c.filesystem.mounts = {{"work", home.path() / "work", false}};
  c.opencode_acp.opencode = {kAgent.string(), {"acp"}};
  RELAY_TRY(text, config::to_text(c));
  const auto dir = home.config_home() / "quorvane-relay";
  fs::create_directories(dir);
  std::ofstream(dir / "config.json", std::ios::binary) << text;
  return {};
}

int fail_with(std::string_view what, const RelayProcess* server = nullptr) {
  std::fprintf(stderr, "Error: %s\n", std::string(what).c_str());
  if (server) std::fprintf(stderr, "server log:\n%s", server->log_tail().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t prompts = 100;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--prompts=")) prompts = std::clamp<std::size_t>(std::atoi(argv[i] + 10), 5, 10000);
    else std::fprintf(stderr, "ignored flag: %s\n", argv[i]);
  }
  auto home = TempHome::create();
  if (!home) return fail_with(home.error().message());
  if (auto s = write_settings(*home); !s) return fail_with(s.error().message());
  // The agents that serve starts read these (the relay passes its environment on).
  ::setenv("FAKE_ACP_SCENARIO", (home->path() / "scenario.json").c_str(), 1);
  ::setenv("FAKE_ACP_TRANSCRIPT", (home->path() / "transcript.jsonl").c_str(), 1);
  ::setenv("FAKE_ACP_TIMES", "1", 1);
  auto signer = Signer::create_bound(home->state_db());
  if (!signer) return fail_with(signer.error().message());
  auto server = RelayProcess::start(*home, std::chrono::seconds(15));
  if (!server) return fail_with(server.error().message());
  Bench bench(*home, *signer, *server);

  // ---- prompt to first event ----
  Sink* sink = new Sink(false);
  if (!bench.register_sink("fast", sink->port())) return fail_with("the sink was not registered", &*server);
  auto latency = bench.start({{"session_id", "ses_latency"}});
  if (!latency) return fail_with("the latency session did not start", &*server);
  std::vector<double> relay_ms, agent_ms;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < prompts; ++i) {
    const auto sent = Clock::now();
    if (bench.prompt(*latency) != 202) return fail_with("a prompt was not accepted", &*server);
    auto first = sink->wait_for(seen, [&](const Json& e) { return is(e, *latency, "agent_message_chunk"); });
    auto done = sink->wait_for(seen, [&](const Json& e) { return is(e, *latency, "prompt_finished"); });
    if (!first || !done) return fail_with("the prompt's events did not reach the sink", &*server);
    relay_ms.push_back(since_ms(sent, sink->at(*first).at));
    seen = *done + 1;
  }
  // The agent's own time: reading each prompt to writing its chunk.
  bool prompt_read = false;
  double read_at = 0;
  for (const auto& entry : bench.transcript()) {
    const std::string line = entry.value("line", "");
    if (entry.value("kind", "") == "recv" && line.find("\"session/prompt\"") != std::string::npos) {
      read_at = entry.value("t", 0.0);
      prompt_read = true;
    }
    if (entry.value("kind", "") == "sent" && prompt_read && line.find("agent_message_chunk") != std::string::npos) {
      agent_ms.push_back((entry.value("t", 0.0) - read_at) * 1000);
      prompt_read = false;
    }
  }
  const double p50 = percentile(relay_ms, 0.5), p99 = percentile(relay_ms, 0.99);
  std::printf("prompt POST to first event at the sink: p50 %.1f ms, p99 %.1f ms over %zu prompts; "
              "agent's own prompt to first chunk: p50 %.2f ms, p99 %.2f ms\n",
              p50, p99, relay_ms.size(), percentile(agent_ms, 0.5), percentile(agent_ms, 0.99));
  record_goal("acp_prompt_first_event",
              fmt::format("p50 {:.1f} / p99 {:.1f} ms (agent {:.2f} / {:.2f} ms)", p50, p99,
                          percentile(agent_ms, 0.5), percentile(agent_ms, 0.99)),
              fmt::format("p99 <= {:.0f} ms", kFirstEventGoalMs), p99 <= kFirstEventGoalMs);

  // ---- events per second ----
  const Json chunk = {{"sessionUpdate", "agent_message_chunk"},
                      {"messageId", "m${n}"},
                      {"content", {{"type", "text"}, {"text", "x"}}}};
  auto burst = bench.start({{"session_id", "ses_burst"},
                            {"prompt_updates", Json::array()},
                            {"on",
                             {{"session/prompt",
                               {{"steps", Json::array({{{"do", "updates"}, {"count", kBurst}, {"update", chunk}},
                                                       {{"do", "default"}}})}}}}}});
  if (!burst) return fail_with("the burst session did not start", &*server);
  const std::size_t before = sink->size();
  if (bench.prompt(*burst) != 202) return fail_with("the burst prompt was not accepted", &*server);
  auto finished = sink->wait_for(before, [&](const Json& e) { return is(e, *burst, "prompt_finished"); }, std::chrono::seconds(60));
  if (!finished) return fail_with("the burst did not reach the sink", &*server);
  std::size_t chunks = 0;
  std::optional<Clock::time_point> first_at;
  Clock::time_point last_at{};
  for (std::size_t i = before; i <= *finished; ++i) {
    auto a = sink->at(i);
    if (!is(a.event, *burst, "agent_message_chunk")) continue;
    ++chunks;
    if (!first_at) first_at = a.at;
    last_at = a.at;
  }
  double first_sent = 0, last_sent = 0;
  for (const auto& entry : bench.transcript()) {
    if (entry.value("kind", "") != "sent" || entry.value("line", "").find("\"messageId\":\"m") == std::string::npos) continue;
    if (entry.value("line", "").find(*burst) == std::string::npos) continue;
    if (first_sent == 0) first_sent = entry.value("t", 0.0);
    last_sent = entry.value("t", 0.0);
  }
  const double sink_secs = first_at ? std::max(1e-3, since_ms(*first_at, last_at) / 1000) : 1;
  const double agent_secs = std::max(1e-3, last_sent - first_sent);
  const double sink_rate = static_cast<double>(chunks) / sink_secs;
  const double agent_rate = static_cast<double>(kBurst) / agent_secs;
  std::printf("burst of %zu chunks: %zu reached the sink at %.0f events/s; the agent wrote %.0f chunks/s\n", kBurst,
              chunks, sink_rate, agent_rate);
  record_goal("acp_sink_events", fmt::format("{:.2f} ({:.0f} / {:.0f} events/s, {} of {})", sink_rate / agent_rate,
                                             sink_rate, agent_rate, chunks, kBurst),
              fmt::format(">= {:.2f}, none lost", kEventRateGoal),
              sink_rate / agent_rate >= kEventRateGoal && chunks == kBurst);

  // ---- a read of another session during a flood ----
  auto quiet = bench.start({{"session_id", "ses_quiet"}});
  if (!quiet) return fail_with("the quiet session did not start", &*server);
  // One read of `session`: how long it took, and its view (null when it failed).
  auto timed_read = [&](const std::string& session) {
    const auto sent = Clock::now();
    Json view = bench.read(session);
    return std::pair{since_ms(sent, Clock::now()), std::move(view)};
  };
  std::vector<double> quiet_ms, flood_ms;
  std::size_t failed_reads = 0;
  auto read_quiet = [&](std::vector<double>& into) {
    auto [ms, view] = timed_read(*quiet);
    into.push_back(ms);
    failed_reads += view.is_null();
  };
  for (std::size_t i = 0; i < kQuietReads; ++i) read_quiet(quiet_ms);
  const Json flood_chunk = {{"sessionUpdate", "agent_message_chunk"}, {"messageId", "f1"},
                            {"content", {{"type", "text"}, {"text", "."}}}};
  auto flood = bench.start({{"session_id", "ses_flood"},
                            {"transcript", "/dev/null"},
                            {"on",
                             {{"session/prompt",
                               {{"steps", Json::array({{{"do", "stream"}, {"count", kFlood}, {"chunk", kFloodBatch},
                                                        {"update", flood_chunk}},
                                                       {{"do", "default"}}})}}}}}});
  if (!flood) return fail_with("the flood session did not start", &*server);
  auto flood_started = Json::parse(
      bench.call("POST", fmt::format("/api/opencode_acp/sessions/{}/prompt", *flood), R"({"text":"go"})").body,
      nullptr, false);
  if (!flood_started.is_object()) return fail_with("the flood prompt was not accepted", &*server);
  const auto flood_seq = flood_started.value("prompt_seq", std::uint64_t{0});
  // Reads count from the moment the relay reads the agent's first batch until the prompt has ended.
  const auto flood_until = Clock::now() + std::chrono::minutes(3);
  bool flooding = false, flood_over = false;
  while (!flood_over && Clock::now() < flood_until) {
    const Json view = timed_read(*flood).second;
    const bool prompting = view.is_object() && view.value("status", "") == "prompting";
    if (!flooding) {
      flooding = prompting && view.value("last_seq", std::uint64_t{0}) > flood_seq;
      if (!flooding) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    flood_over = !prompting;
    for (int i = 0; i < 10 && !flood_over; ++i) read_quiet(flood_ms);
  }
  if (!flood_over || flood_ms.empty()) return fail_with("the flood did not run its course", &*server);
  const double quiet_p99 = percentile(quiet_ms, 0.99), flood_p99 = percentile(flood_ms, 0.99);
  std::printf("a read of another session during a flood of %zu updates: p50 %.1f ms, p99 %.1f ms over %zu reads; "
              "with no stream: p50 %.1f ms, p99 %.1f ms; %zu reads failed\n",
              kFlood, percentile(flood_ms, 0.5), flood_p99, flood_ms.size(), percentile(quiet_ms, 0.5), quiet_p99,
              failed_reads);
  record_goal("acp_read_during_stream",
              fmt::format("p99 {:.1f} ms over {} (no stream: p99 {:.1f} ms)", flood_p99, flood_ms.size(), quiet_p99),
              fmt::format("p99 <= {:.0f} ms", kReadDuringFloodGoalMs),
              failed_reads == 0 && flood_p99 <= kReadDuringFloodGoalMs);

  // ---- memory with a chatty agent and a stalled sink ----
  bench.call("DELETE", "/api/events/sink/fast");
  Sink* stalled = new Sink(true);
  if (!bench.register_sink("stalled", stalled->port())) return fail_with("the stalled sink was not registered", &*server);
  Json big = chunk;
  big["content"]["text"] = std::string(1000, 'y');
  auto chatty = bench.start({{"session_id", "ses_chatty"},
                             {"transcript", "/dev/null"},
                             {"prompt_updates", Json::array()},
                             {"on",
                              {{"session/prompt",
                                {{"steps", Json::array({{{"do", "updates"}, {"count", kChatty}, {"update", big}},
                                                        {{"do", "default"}}})}}}}}});
  if (!chatty) return fail_with("the chatty session did not start", &*server);
  const long base_kib = peak_rss_kib_of(server->pid());
  reset_peak_rss(server->pid());
  if (bench.prompt(*chatty) != 202) return fail_with("the chatty prompt was not accepted", &*server);
  const auto until = Clock::now() + std::chrono::minutes(5);
  bool idle = false;
  while (!idle && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto agents = Json::parse(bench.call("GET", "/api/opencode_acp/agents").body, nullptr, false);
    if (!agents.is_object()) continue;
    for (const auto& a : agents["agents"])
      if (a.value("session_id", "") == *chatty) idle = a.value("status", "") == "idle";
  }
  if (!idle) return fail_with("the chatty prompt did not finish", &*server);
  const long peak_kib = peak_rss_kib_of(server->pid());
  const long growth = peak_kib - base_kib;
  std::printf("chatty agent (%zu chunks of 1 KiB) with a stalled sink: serve's peak %ld KiB, %ld KiB before (+%ld KiB)\n",
              kChatty, peak_kib, base_kib, growth);
  record_goal("acp_chatty_memory", fmt::format("+{} KiB ({} KiB peak, {} KiB before)", growth, peak_kib, base_kib),
              fmt::format("<= +{} KiB", kMemoryGoalKib), growth <= kMemoryGoalKib);
  return 0;
}
