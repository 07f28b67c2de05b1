#pragma once
// The real `serve` with the coding agent on, for tests through HTTP: two
// mounts ("work", and "docs", read-only), the fake agent
// (tests/peers/fake_acp_agent.py) linked as `opencode` and `omp` in a folder
// at the front of the server's PATH, signed calls, and a loopback event sink.
//
// Every agent reads "scenario.json" of the directory it runs in and appends
// what it saw to "transcript.jsonl" there, so each directory of "work" is an
// agent with a behaviour of its own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/model.hpp"
#include "support/peer_process.hpp"
#include "support/relay_server.hpp"
#include "support/temp_dir.hpp"

namespace relay::testing::acp_serve {

using Json = nlohmann::json;
namespace fs = std::filesystem;

struct Options {
  std::uint64_t max_sessions = 32;
  config::AgentKind agent = config::AgentKind::Opencode;
  // Milliseconds per second of the agent runtime's limits (none: real seconds).
  std::optional<int> second_ms = 250;
  // Further changes to the settings.
  std::function<void(config::Config&)> adjust{};
  // Further variables of the server's environment (test hooks).
  Env env{};
};

class AcpServe {
 public:
  AcpServe() = default;
  // Shows the server's log when the test has failed.
  ~AcpServe();
  // The settings `start` serves with, before `Options::adjust`.
  config::Config settings(const Options& options) const;
  // Starts the server and binds a key; false (with a test failure) when it cannot.
  bool start(const Options& options = {});

  // The directory `name` in "work" (made when missing), whose agents follow `scenario`.
  fs::path dir(const std::string& name, const Json& scenario = Json::object()) const;

  // A signed request; a body is sent as JSON with the JSON content type.
  HttpReply call(const std::string& method, const std::string& target, const std::optional<Json>& body = {}) const;
  // The same signed with the key of `as` (another key bound in the server's home).
  HttpReply call_as(const Credentials& as, const std::string& method, const std::string& target,
                    const std::optional<Json>& body = {}) const;
  // POST /sessions for `path` in "work".
  HttpReply start_session(const std::string& path) const;
  // The same request, sent by a process of its own that the test can wait on or kill.
  std::unique_ptr<PeerProcess> call_async(const std::string& method, const std::string& target,
                                          const std::optional<Json>& body = {}) const;
  // `live_acp_sessions` as an event-sink registration reports it now.
  std::uint64_t live_sessions() const;

  // What the agents that ran in `dir` recorded, in order.
  std::vector<Json> transcript(const fs::path& dir) const;
  // The process groups of the agents started in `dir`.
  std::vector<pid_t> agent_groups(const fs::path& dir) const;

  RelayServer& server() { return *server_; }
  const RelayServer& server() const { return *server_; }
  const Credentials& credentials() const { return creds_; }
  const fs::path& work() const { return work_.path(); }
  const fs::path& docs() const { return docs_.path(); }

  static inline const std::string kBase = "/api/opencode_acp";

 private:
  TempDir work_, docs_, bin_, scratch_;
  std::unique_ptr<RelayServer> server_;
  Credentials creds_;
};

// A reply's body as JSON (null when it is not JSON).
Json body_of(const HttpReply& reply);

// The answer a signer process printed, or none after `limit`.
std::optional<HttpReply> answer_of(PeerProcess& client, std::chrono::milliseconds limit);

// tests/peers/event_sink.py, registered with the relay as sink `id`; with
// `hang`, a sink that takes each delivery and never answers it; registered
// with the key of `as` when given (else the server's own test key).
class EventSink {
 public:
  explicit EventSink(const AcpServe& serve, std::string id = "sink", bool hang = false,
                     const Credentials* as = nullptr);
  // The registration's `live_acp_sessions`.
  std::uint64_t live_at_registration() const { return live_; }
  // Every event received until `done` holds for the events so far, or `limit` passes.
  std::vector<Json> events_until(const std::function<bool(const std::vector<Json>&)>& done,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20));
  const std::vector<Json>& received() const { return events_; }

 private:
  PeerProcess peer_;
  std::uint64_t live_ = 0;
  std::vector<Json> events_;
};

// The event types of `events` (relay events of one session), in order.
std::vector<std::string> event_types(const std::vector<Json>& events);
// True once an event of `type` is among `events`.
bool has_event(const std::vector<Json>& events, std::string_view type);

}  // namespace relay::testing::acp_serve
