#include "plugins/opencode_acp/acp_serve.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

namespace relay::testing::acp_serve {

namespace {

void write_json_file(const fs::path& path, const Json& value) { std::ofstream(path) << value.dump(); }

HttpReply reply_from_line(const std::string& line) {
  auto j = Json::parse(line);
  HttpReply r;
  r.status = j.at("status").get<unsigned>();
  for (const auto& [name, value] : j.at("headers").items()) r.headers[name] = value.get<std::string>();
  r.body = j.at("body").get<std::string>();
  return r;
}

SignedCall signed_request(const std::string& method, const std::string& target, const std::optional<Json>& body) {
  // A nonce of its own, so that two equal requests within one second are not replays.
  static std::atomic<std::uint64_t> nonce{0};
  SignedCall call{.method = method, .target = target, .nonce = "n" + std::to_string(++nonce)};
  if (body) {
    call.body = body->dump();
    call.headers = {"Content-Type: application/json"};
  }
  return call;
}

}  // namespace

AcpServe::~AcpServe() {
  if (server_ && ::testing::Test::HasFailure()) {
    const std::string log = server_->log();
    std::cerr << "---- serve's log (last 60000 bytes)\n" << log.substr(log.size() > 60000 ? log.size() - 60000 : 0) << "\n";
  }
}

config::Config AcpServe::settings(const Options& options) const {
  config::Config c = config::Config::defaults();
  c.audio.enabled = false;
  c.hue.enabled = false;
  c.filesystem.enabled = false;  // the coding agent needs the mounts, not the file routes
  c.filesystem.mounts = {{"work", work_.path(), false}, {"docs", docs_.path(), true}};
  c.opencode_acp.agent = options.agent;
  c.opencode_acp.max_sessions = options.max_sessions;
  return c;
}

bool AcpServe::start(const Options& options) {
  const auto script = peer_script("fake_acp_agent.py");
  fs::create_symlink(script, bin_ / "opencode");
  fs::create_symlink(script, bin_ / "omp");
  write_json_file(work_ / "scenario.json", Json::object());
  write_json_file(docs_ / "scenario.json", Json::object());

  config::Config c = settings(options);
  if (options.adjust) options.adjust(c);
  const char* path = std::getenv("PATH");
  Env env{{"PATH", bin_.path().string() + ":" + (path ? path : "/usr/bin:/bin")},
          {"FAKE_ACP_SCENARIO", "scenario.json"},
          {"FAKE_ACP_TRANSCRIPT", "transcript.jsonl"},
          {"RUST_LOG", "info"}};
  if (options.second_ms) env["QUORVANE_RELAY_TEST_ACP_SECOND_MS"] = std::to_string(*options.second_ms);
  for (const auto& [name, value] : options.env) env[name] = value;
  auto started = RelayServer::start(ServeOptions{.config = c, .env = env});
  if (!started) {
    ADD_FAILURE() << started.error().message();
    return false;
  }
  server_ = std::move(*started);
  auto creds = bind_new_key(server_->home());
  if (!creds) {
    ADD_FAILURE() << creds.error().message();
    return false;
  }
  creds_ = *creds;
  return true;
}

fs::path AcpServe::dir(const std::string& name, const Json& scenario) const {
  fs::path d = work_ / name;
  fs::create_directories(d);
  write_json_file(d / "scenario.json", scenario);
  return d;
}

HttpReply AcpServe::call(const std::string& method, const std::string& target, const std::optional<Json>& body) const {
  return call_as(creds_, method, target, body);
}

HttpReply AcpServe::call_as(const Credentials& as, const std::string& method, const std::string& target,
                            const std::optional<Json>& body) const {
  auto reply = signed_once(*server_, as, signed_request(method, target, body));
  if (!reply) {
    ADD_FAILURE() << method << " " << target << ": " << reply.error().message() << "\nserver log:\n"
                  << server_->log();
    return HttpReply{};
  }
  return std::move(*reply);
}

HttpReply AcpServe::start_session(const std::string& path) const {
  return call("POST", kBase + "/sessions", Json{{"cwd", {{"mount", "work"}, {"path", path}}}});
}

std::unique_ptr<PeerProcess> AcpServe::call_async(const std::string& method, const std::string& target,
                                                  const std::optional<Json>& body) const {
  // Each client writes its body file into a folder of its own.
  static std::atomic<int> counter{0};
  fs::path files = scratch_ / std::to_string(counter++);
  fs::create_directories(files);
  return std::make_unique<PeerProcess>(signer_argv(*server_, creds_, signed_request(method, target, body), files));
}

std::uint64_t AcpServe::live_sessions() const {
  auto reply = call("PUT", "/api/events/sink",
                    Json{{"sink_id", "live-probe"}, {"url", "http://127.0.0.1:9/none"}, {"token", "t"},
                         {"lease_secs", 60}});
  EXPECT_EQ(reply.status, 200u) << reply.body;
  auto body = body_of(reply);
  return body.is_object() ? body.value("live_acp_sessions", std::uint64_t{999}) : 999;
}

std::vector<Json> AcpServe::transcript(const fs::path& dir) const {
  std::vector<Json> out;
  std::ifstream in(dir / "transcript.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line, nullptr, false));
  }
  return out;
}

std::vector<pid_t> AcpServe::agent_groups(const fs::path& dir) const {
  std::vector<pid_t> groups;
  for (const auto& entry : transcript(dir))
    if (entry.value("kind", "") == "start") groups.push_back(entry.at("pgid").get<pid_t>());
  return groups;
}

Json body_of(const HttpReply& reply) { return Json::parse(reply.body, nullptr, false); }

std::optional<HttpReply> answer_of(PeerProcess& client, std::chrono::milliseconds limit) {
  auto line = client.read_line(limit);
  if (!line) return std::nullopt;
  return reply_from_line(*line);
}

namespace {
std::vector<std::string> sink_argv(bool hang) {
  std::vector<std::string> argv{"/usr/bin/python3", peer_script("event_sink.py")};
  if (hang) argv.push_back("--hang");
  return argv;
}
}  // namespace

EventSink::EventSink(const AcpServe& serve, std::string id, bool hang, const Credentials* as)
    : peer_(sink_argv(hang)) {
  auto port = peer_.read_line(std::chrono::seconds(15));
  if (!port) {
    ADD_FAILURE() << "the event sink did not start";
    return;
  }
  auto reply = serve.call_as(as ? *as : serve.credentials(), "PUT", "/api/events/sink",
                             Json{{"sink_id", id}, {"url", "http://127.0.0.1:" + *port + "/events"},
                                  {"token", "sink-token"}, {"lease_secs", 600}});
  EXPECT_EQ(reply.status, 200u) << reply.body;
  auto body = body_of(reply);
  if (body.is_object()) live_ = body.value("live_acp_sessions", std::uint64_t{999});
}

std::vector<Json> EventSink::events_until(const std::function<bool(const std::vector<Json>&)>& done,
                                          std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done(events_)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    auto line = peer_.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
    if (!line) break;
    auto batch = Json::parse(*line, nullptr, false);
    if (!batch.is_object() || !batch["events"].is_array()) continue;
    EXPECT_EQ(batch.value("authorization", ""), "Bearer sink-token");
    for (auto& event : batch["events"]) events_.push_back(std::move(event));
  }
  return events_;
}

std::vector<std::string> event_types(const std::vector<Json>& events) {
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e["envelope"]["event"].value("type", "?"));
  return types;
}

bool has_event(const std::vector<Json>& events, std::string_view type) {
  for (const auto& e : events)
    if (e["envelope"]["event"].value("type", "") == type) return true;
  return false;
}

}  // namespace relay::testing::acp_serve
