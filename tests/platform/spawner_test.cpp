// The spawner through the real `serve`: whatever the relay started, and
// whatever those children left behind, dies with the relay, even when the
// relay is killed with SIGKILL; a spawner that dies is replaced, and one that
// stops answering holds nothing of the relay and is replaced within its limit.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/opencode_acp/acp_serve.hpp"
#include "support/peer_process.hpp"
#include "support/process_groups.hpp"
#include "support/relay_server.hpp"
#include "support/temp_dir.hpp"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;
using acp_serve::AcpServe;
using acp_serve::Json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The fields of /proc/PID/stat after the command name; empty once the process is gone.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return {};
  auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

bool alive(pid_t pid) {
  auto fields = stat_fields(pid);
  return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

std::string comm_of(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The children of `pid`, zombies included.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) found.push_back(child);
  }
  return found;
}

// The relay's spawner: its child named "relay-spawner".
pid_t spawner_of(pid_t relay) {
  for (pid_t child : children_of(relay))
    if (comm_of(child) == "relay-spawner") return child;
  return -1;
}

// Every pid of `pids` is gone (or a zombie) within `limit`; the ones still alive otherwise.
std::vector<pid_t> still_alive_after(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    std::vector<pid_t> left;
    for (pid_t p : pids)
      if (alive(p)) left.push_back(p);
    if (left.empty() || Clock::now() >= until) return left;
    std::this_thread::sleep_for(20ms);
  }
}

std::string describe(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t p : pids) out += std::to_string(p) + " (" + comm_of(p) + ") ";
  return out;
}

// The pids that the agents of `dir` recorded as spawned, waiting for `count` of them.
std::vector<pid_t> spawned_by_agents(const AcpServe& serve, const fs::path& dir, std::size_t count) {
  const auto until = Clock::now() + 20s;
  for (;;) {
    std::vector<pid_t> pids;
    for (const auto& entry : serve.transcript(dir)) {
      if (entry.value("kind", "") == "start") pids.push_back(entry.at("pid").get<pid_t>());
      if (entry.value("kind", "") == "note" && entry.value("what", "") == "spawned")
        pids.push_back(entry.at("pid").get<pid_t>());
    }
    if (pids.size() >= count + 1 || Clock::now() >= until) return pids;
    std::this_thread::sleep_for(20ms);
  }
}

Json shell_run(const std::string& command) {
  return Json{{"command", command}, {"timeout_seconds", 50}};
}

// Shell on beside the coding agent.
acp_serve::Options with_shell() {
  return acp_serve::Options{.adjust = [](config::Config& c) { c.shell.enabled = true; }};
}

TEST(Spawner, SigkillOfServeLeavesNothingItStartedAlive) {
  AcpServe serve;
  ASSERT_TRUE(serve.start(with_shell()));
  const pid_t relay = serve.server().process().pid();
  const pid_t spawner = spawner_of(relay);
  ASSERT_GT(spawner, 0);

  // Background jobs, one of them in a session of its own, left by shells that exec'd away.
  const fs::path work = serve.work();
  auto background = serve.call_async(
      "POST", "/api/shell/work/run",
      shell_run("sleep 300 & echo $! > bg; echo $$ > lead; exec sleep 301"));
  auto detached = serve.call_async(
      "POST", "/api/shell/work/run",
      shell_run("setsid sleep 302 & echo $! > sid; echo $$ > sid-lead; exec sleep 303"));
  // An agent with a helper in its group and one that left it with setsid.
  const Json scenario{{"on_start", Json::array({Json{{"do", "spawn"}, {"group", "same"}, {"secs", 304}, {"hold", Json::array()}},
                                                Json{{"do", "spawn"}, {"group", "new"}, {"secs", 305}, {"hold", Json::array()}}})}};
  const fs::path agent_dir = serve.dir("agent", scenario);
  auto started = serve.start_session("agent");
  ASSERT_EQ(started.status, 201u) << started.body;

  std::vector<pid_t> pids;
  for (const char* file : {"bg", "lead", "sid", "sid-lead"}) {
    pid_t pid = read_pid_file(work / file);
    ASSERT_GT(pid, 0) << file;
    pids.push_back(pid);
  }
  auto agents = spawned_by_agents(serve, agent_dir, 2);
  ASSERT_EQ(agents.size(), 3u);
  pids.insert(pids.end(), agents.begin(), agents.end());
  pids.push_back(spawner);
  ASSERT_TRUE(still_alive_after(pids, 0ms).size() == pids.size()) << describe(pids);

  ASSERT_EQ(::kill(relay, SIGKILL), 0);
  EXPECT_EQ(serve.server().process().wait_exit(10s), -1);
  auto left = still_alive_after(pids, 3s);
  EXPECT_TRUE(left.empty()) << "alive 3 s after the relay was killed: " << describe(left);
  for (pid_t p : left) ::kill(p, SIGKILL);
}

TEST(Spawner, ASpawnerThatDiesIsReportedAndReplacedAndTakesItsChildrenAlong) {
  AcpServe serve;
  ASSERT_TRUE(serve.start(with_shell()));
  const pid_t relay = serve.server().process().pid();
  const pid_t spawner = spawner_of(relay);
  ASSERT_GT(spawner, 0);

  // One background job in the run's group, one in a session of its own.
  auto running = serve.call_async(
      "POST", "/api/shell/work/run",
      shell_run("sleep 306 & echo $! > bg; setsid sleep 308 & echo $! > sid; echo $$ > lead; exec sleep 307"));
  const pid_t bg = read_pid_file(serve.work() / "bg");
  const pid_t sid = read_pid_file(serve.work() / "sid");
  const pid_t lead = read_pid_file(serve.work() / "lead");
  ASSERT_GT(bg, 0);
  ASSERT_GT(sid, 0);
  ASSERT_GT(lead, 0);

  ASSERT_EQ(::kill(spawner, SIGKILL), 0);
  EXPECT_TRUE(serve.server().wait_for_log("the process spawner")) << serve.server().log();
  EXPECT_NE(serve.server().log().find("ERROR"), std::string::npos);
  auto left = still_alive_after({bg, sid, lead}, 3s);
  EXPECT_TRUE(left.empty()) << describe(left);

  // The run that was going on ends as killed, or, when the spawner died before
  // it had answered for the run's child, as not started (the child was killed
  // all the same, and the run is never started a second time); a new run
  // starts through a new spawner.
  auto answer = acp_serve::answer_of(*running, 10s);
  ASSERT_TRUE(answer);
  if (answer->status == 200u) {
    EXPECT_EQ(acp_serve::body_of(*answer)["exit_code"], 128 + SIGKILL) << answer->body;
  } else {
    EXPECT_EQ(answer->status, 500u) << answer->body;
    EXPECT_NE(answer->body.find("the process spawner ended before it answered"), std::string::npos) << answer->body;
  }
  EXPECT_EQ(read_pid_file(serve.work() / "bg"), bg) << "the run was started again";
  auto again = serve.call("POST", "/api/shell/work/run", shell_run("echo again"));
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(acp_serve::body_of(again)["stdout"], "again\n");
  const pid_t replacement = spawner_of(relay);
  EXPECT_GT(replacement, 0);
  EXPECT_NE(replacement, spawner);
}

// serve raises its own descriptor limit for its connections; what it starts
// gets the limit serve was started with, also from a spawner started later.
TEST(Spawner, ChildrenGetTheDescriptorLimitServeWasStartedWith) {
  TempDir work;
  config::Config c;
  c.shell.enabled = true;
  c.filesystem.mounts = {{"work", work.path(), false}};
  auto server = RelayServer::start(ServeOptions{.config = c, .descriptor_limit = std::pair<std::uint64_t, std::uint64_t>{1024, 4096}});
  ASSERT_TRUE(server) << server.error().message();
  auto creds = bind_new_key((*server)->home());
  ASSERT_TRUE(creds) << creds.error().message();
  int nonce = 0;
  auto limits = [&] {
    auto reply = signed_once(**server, *creds,
                             SignedCall{.method = "POST", .target = "/api/shell/work/run",
                                        .body = R"({"command": "ulimit -Sn; ulimit -Hn"})",
                                        .nonce = "limit-" + std::to_string(++nonce),
                                        .headers = {"Content-Type: application/json"}});
    if (!reply || reply->status != 200) return std::string("no answer");
    return Json::parse(reply->body).value("stdout", "");
  };
  EXPECT_EQ(limits(), "1024\n4096\n");
  const pid_t spawner = spawner_of((*server)->process().pid());
  ASSERT_GT(spawner, 0);
  std::this_thread::sleep_for(1100ms);  // a spawner that lived this long is replaced at once
  ASSERT_EQ(::kill(spawner, SIGKILL), 0);
  EXPECT_TRUE((*server)->wait_for_log("a new spawner was started")) << (*server)->log();
  EXPECT_EQ(limits(), "1024\n4096\n");
}


// `serve` with the shell on over one mount, a key, and runs sent by signer
// processes of the test's own: clients it can close mid-run by killing them.
struct ShellServe {
  TempDir work, scratch;
  std::unique_ptr<RelayServer> server;
  Credentials creds;
  int clients = 0;

  ::testing::AssertionResult start(ServeOptions options) {
    config::Config c;
    c.shell.enabled = true;
    c.filesystem.mounts = {{"work", work.path(), false}};
    options.config = c;
    auto started = RelayServer::start(std::move(options));
    if (!started) return ::testing::AssertionFailure() << started.error().message();
    server = std::move(*started);
    auto key = bind_new_key(server->home());
    if (!key) return ::testing::AssertionFailure() << key.error().message();
    creds = *key;
    return ::testing::AssertionSuccess();
  }

  // A run of `command`, or `count` of them at once, each answer one line of the client's output.
  std::unique_ptr<PeerProcess> runs(const std::string& command, int timeout_seconds, int count = 0) {
    const fs::path files = scratch / std::to_string(++clients);
    fs::create_directories(files);
    const SignedCall call{.method = "POST",
                          .target = "/api/shell/work/run",
                          .body = Json{{"command", command}, {"timeout_seconds", timeout_seconds}}.dump(),
                          .nonce = "run-" + std::to_string(clients),
                          .headers = {"Content-Type: application/json"}};
    auto argv = signer_argv(*server, creds, call, files);
    argv.insert(argv.end(), {"--timeout", "150"});
    if (count > 0) argv.insert(argv.end(), {"--parallel", std::to_string(count)});
    return std::make_unique<PeerProcess>(std::move(argv));
  }

  pid_t spawner() const { return spawner_of(server->process().pid()); }

  // Clients that alternate runs whose start fails with runs of a word of
  // their own, for `seconds`; their tally is one line of output.
  std::unique_ptr<PeerProcess> start_race(int clients, int seconds, int letters) {
    return std::make_unique<PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", peer_script("start_race.py"), "--seed", creds.seed, "--api-key", creds.api_key, "--url",
        server->url("/api/shell/work/run"), "--clients", std::to_string(clients), "--seconds",
        std::to_string(seconds), "--letters", std::to_string(letters)});
  }

  // How many times the log reports a spawner that ended or was killed.
  std::size_t spawner_faults() const {
    const std::string log = server->log();
    std::size_t count = 0;
    for (auto at = log.find("the process spawner (pid "); at != std::string::npos;
         at = log.find("the process spawner (pid ", at + 1))
      ++count;
    return count;
  }
};

// SIGSTOP for the guard's life (a spawner stuck in an exec from a hung mount
// stands as still); SIGCONT when it ends, should the process still be there.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Stopped() { resume(); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

  // True once the process is stopped.
  bool took_hold() const {
    const auto until = Clock::now() + 5s;
    for (;;) {
      auto fields = stat_fields(pid_);
      if (!fields.empty() && fields[0] == "T") return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

std::size_t files_in(const fs::path& dir) {
  std::error_code ec;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator()));
}

constexpr auto kSpawnerLimit = 3s;

// A stopped spawner holds no worker: with a run waiting on it, a ~300 kB run
// being sent to it and running runs abandoned by their clients, the relay
// answers at once, every run is answered within the spawner's limit (not
// started, so never timed out), and a new spawner serves what comes after.
TEST(Spawner, AStoppedSpawnerHoldsNoWorkerAndIsReplacedWithinItsLimit) {
  ShellServe serve;
  ASSERT_TRUE(serve.start(ServeOptions{.env = {{"QUORVANE_RELAY_TEST_SPAWNER_DEADLINE_MS", "3000"}}}));
  const pid_t spawner = serve.spawner();
  ASSERT_GT(spawner, 0);

  // More runs holding a child than the relay has workers.
  constexpr std::size_t kRunning = 24;
  fs::create_directories(serve.work.path() / "running");
  auto running = serve.runs("echo $$ > running/$$; exec sleep 50", 50, kRunning);
  for (const auto until = Clock::now() + 30s; files_in(serve.work.path() / "running") < kRunning;) {
    ASSERT_LT(Clock::now(), until) << files_in(serve.work.path() / "running") << " runs started";
    std::this_thread::sleep_for(20ms);
  }

  Stopped stopped(spawner);
  ASSERT_TRUE(stopped.took_hold());
  const std::string big_command = ": " + std::string(300'000, 'x');
  auto waiting = serve.runs("sleep 0.2; touch ran", 1);
  auto big = serve.runs(big_command, 5);
  ASSERT_TRUE(serve.server->wait_for_log("command_bytes=20")) << serve.server->log();
  ASSERT_TRUE(serve.server->wait_for_log("command_bytes=" + std::to_string(big_command.size())));
  std::this_thread::sleep_for(200ms);
  running.reset();  // the clients close: the relay drops the runs' children

  for (int probe = 0; probe < 5; ++probe) {
    std::this_thread::sleep_for(200ms);
    const auto asked = Clock::now();
    auto health = http_call(serve.server->port(), HttpCall{.target = "/health"});
    const auto took = Clock::now() - asked;
    ASSERT_TRUE(health && health->status == 200u) << "probe " << probe;
    ASSERT_LT(took, 1s) << "probe " << probe << " took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  for (auto* client : {waiting.get(), big.get()}) {
    auto answer = acp_serve::answer_of(*client, kSpawnerLimit + 10s);
    ASSERT_TRUE(answer) << "a run got no answer";
    EXPECT_EQ(answer->status, 500u) << answer->body;
    const std::string error = acp_serve::body_of(*answer).value("error", "");
    EXPECT_TRUE(error.starts_with("failed to start /bin/sh: ")) << answer->body;
  }
  EXPECT_FALSE(fs::exists(serve.work.path() / "ran"));
  EXPECT_TRUE(serve.server->wait_for_log("did not answer within 3 s")) << serve.server->log();

  stopped.resume();
  auto again = acp_serve::answer_of(*serve.runs("echo again", 10), 20s);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200u) << again->body;
  EXPECT_EQ(acp_serve::body_of(*again)["stdout"], "again\n");
  EXPECT_NE(serve.spawner(), spawner);
}

// A run's time-out is its command's: it counts from the start, however long
// the start waited on a stopped spawner.
TEST(Spawner, ARunsTimeOutCountsFromItsStart) {
  ShellServe serve;
  ASSERT_TRUE(serve.start(ServeOptions{.env = {{"QUORVANE_RELAY_TEST_SPAWNER_DEADLINE_MS", "8000"}}}));
  const pid_t spawner = serve.spawner();
  ASSERT_GT(spawner, 0);
  Stopped stopped(spawner);
  ASSERT_TRUE(stopped.took_hold());
  auto run = serve.runs("sleep 0.4; echo ran", 2);
  ASSERT_TRUE(serve.server->wait_for_log("command_bytes=19")) << serve.server->log();
  std::this_thread::sleep_for(2500ms);  // past the run's time-out, within the spawner's limit
  stopped.resume();
  auto answer = acp_serve::answer_of(*run, 20s);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200u) << answer->body;
  const Json body = acp_serve::body_of(*answer);
  EXPECT_EQ(body["timed_out"], false) << answer->body;
  EXPECT_EQ(body["exit_code"], 0) << answer->body;
  EXPECT_EQ(body["stdout"], "ran\n") << answer->body;
}

// The spawner holds descriptors for every child it runs: it runs with the
// limit serve raised, not the soft limit serve was started with.
TEST(Spawner, ElevenHundredRunsAtOnceUnderASoftDescriptorLimitOf1024) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 8192) GTEST_SKIP() << "needs a hard descriptor limit of 8192";
  const std::uint64_t hard = own.rlim_max == RLIM_INFINITY ? 16384 : std::min<std::uint64_t>(own.rlim_max, 16384);
  ShellServe serve;
  ASSERT_TRUE(serve.start(ServeOptions{.descriptor_limit = std::pair<std::uint64_t, std::uint64_t>{1024, hard}}));

  constexpr int kRuns = 1100;
  auto runs = serve.runs("sleep 2", 50, kRuns);
  std::map<std::string, int> outcomes;
  for (int i = 0; i < kRuns; ++i) {
    auto answer = acp_serve::answer_of(*runs, 150s);
    if (!answer) {
      ADD_FAILURE() << "only " << i << " answers";
      break;
    }
    const Json body = acp_serve::body_of(*answer);
    const bool ran = answer->status == 200u && body.is_object() && body.value("exit_code", -1) == 0;
    ++outcomes[ran ? std::string("ran") : std::to_string(answer->status) + " " + answer->body.substr(0, 160)];
  }
  if (outcomes != std::map<std::string, int>{{"ran", kRuns}}) {
    std::string why;
    std::istringstream log(serve.server->log());
    for (std::string line; std::getline(log, line) && why.size() < 4000;)
      if (line.find("WARN") != std::string::npos || line.find("ERROR") != std::string::npos) why += line + "\n";
    ADD_FAILURE() << "outcomes:" << ::testing::PrintToString(outcomes) << "\n" << why;
  }
}

// A child whose start failed still runs on its own stack until it has
// exited, and shares the spawner's memory meanwhile: nothing of it may go to
// the next start before then. With such children slow to exit (a hook makes
// them linger, writing their stack), every run beside them answers its own
// command and every failed one its start error.
TEST(Spawner, ChildrenWhoseStartFailedNeverTouchTheStartsBesideThem) {
  ShellServe serve;
  ASSERT_TRUE(serve.start(ServeOptions{.env = {{"QUORVANE_RELAY_TEST_FAILED_CHILD_LINGER_MS", "50"}}}));
  const pid_t spawner = serve.spawner();
  ASSERT_GT(spawner, 0);
  // One argument of 140 000 letters: more than exec takes (128 KiB).
  auto race = serve.start_race(16, 5, 140'000);
  auto line = race->read_line(90s);
  ASSERT_TRUE(line) << "the race clients printed no tally";
  const Json tally = Json::parse(*line);
  EXPECT_GE(tally["refused"].get<int>(), 16) << *line;
  EXPECT_EQ(tally["refused_right"], tally["refused"]) << *line;
  EXPECT_EQ(tally["words_right"], tally["words"]) << *line;
  EXPECT_EQ(serve.spawner(), spawner);
  EXPECT_EQ(serve.spawner_faults(), 0u) << serve.server->log();
}

// A caller that leaves while its start is being answered leaves nothing: the
// answers arrive while the callers are giving their starts up (a hook holds
// them there), and no child of theirs runs or stays unreaped after.
TEST(Spawner, CallersThatLeaveAsTheirStartIsAnsweredLeaveNothingBehind) {
  ShellServe serve;
  ASSERT_TRUE(serve.start(ServeOptions{.env = {{"QUORVANE_RELAY_TEST_START_GIVE_UP_PAUSE_MS", "3000"}}}));
  const pid_t spawner = serve.spawner();
  ASSERT_GT(spawner, 0);
  const fs::path left = serve.work.path() / "left";
  fs::create_directories(left);

  constexpr int kCallers = 6;
  {
    Stopped stopped(spawner);
    ASSERT_TRUE(stopped.took_hold());
    auto callers = serve.runs("echo $$ > left/$$; exec sleep 300", 50, kCallers);
    const std::string asked = "command_bytes=33";
    for (const auto until = Clock::now() + 20s;;) {
      const std::string log = serve.server->log();
      std::size_t seen = 0;
      for (auto at = log.find(asked); at != std::string::npos; at = log.find(asked, at + 1)) ++seen;
      if (seen >= static_cast<std::size_t>(kCallers)) break;
      ASSERT_LT(Clock::now(), until) << seen << " runs asked for\n" << serve.server->log();
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(500ms);  // their starts are handed to the spawner
    callers.reset();  // the clients close: their starts are given up
    std::this_thread::sleep_for(1s);
  }  // the spawner goes on and answers meanwhile
  // Until well after the callers are done leaving: only then may what was
  // left behind be judged (it may take its time to start).
  std::this_thread::sleep_for(2500ms);

  std::vector<pid_t> started;
  const auto until = Clock::now() + 15s;
  for (;;) {
    started.clear();
    for (const auto& entry : fs::directory_iterator(left)) started.push_back(std::stoi(entry.path().filename()));
    const auto below = children_of(spawner);
    if ((below.empty() && still_alive_after(started, 0ms).empty()) || Clock::now() >= until) {
      EXPECT_TRUE(below.empty()) << "left below the spawner: " << describe(below);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  auto alive_left = still_alive_after(started, 0ms);
  EXPECT_TRUE(alive_left.empty()) << "still running: " << describe(alive_left);
  for (pid_t p : alive_left) ::kill(p, SIGKILL);
  EXPECT_EQ(serve.spawner(), spawner);
}

// A spawner stopped with a backlog behind it is replaced once: what it never
// took goes to the next one, which serves it without being judged by the
// time the backlog already waited, and a run that had ended while the
// spawner stood still answers its own exit, not the kill that followed.
TEST(Spawner, ABacklogRetriedIntoTheNextSpawnerIsServedByIt) {
  ShellServe serve;
  ASSERT_TRUE(serve.start(ServeOptions{.env = {{"QUORVANE_RELAY_TEST_SPAWNER_DEADLINE_MS", "2000"}}}));
  const pid_t spawner = serve.spawner();
  ASSERT_GT(spawner, 0);

  auto finished = serve.runs("sleep 0.3; touch began; sleep 0.5; echo finished", 20);
  for (const auto until = Clock::now() + 20s; !fs::exists(serve.work.path() / "began");) {
    ASSERT_LT(Clock::now(), until) << "the first run did not start";
    std::this_thread::sleep_for(10ms);
  }
  Stopped stopped(spawner);
  ASSERT_TRUE(stopped.took_hold());
  // More than the link's socket holds: most of it is never taken by the stopped spawner.
  constexpr int kBacklog = 40;
  auto backlog = serve.runs(": " + std::string(16'000, 'x') + "; echo ran", 20, kBacklog);

  auto first = acp_serve::answer_of(*finished, 30s);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200u) << first->body;
  EXPECT_EQ(acp_serve::body_of(*first)["exit_code"], 0) << first->body;
  EXPECT_EQ(acp_serve::body_of(*first)["stdout"], "finished\n") << first->body;

  std::map<std::string, int> outcomes;
  for (int i = 0; i < kBacklog; ++i) {
    auto answer = acp_serve::answer_of(*backlog, 60s);
    if (!answer) {
      ADD_FAILURE() << "only " << i << " answers";
      break;
    }
    const Json body = acp_serve::body_of(*answer);
    if (answer->status == 200u && body.value("exit_code", -1) == 0 && body.value("stdout", "") == "ran\n")
      ++outcomes["ran"];
    else if (answer->status == 500u &&
             body.value("error", "") == "failed to start /bin/sh: the process spawner did not answer within 2 s")
      ++outcomes["not taken in time"];
    else
      ++outcomes[std::to_string(answer->status) + " " + answer->body.substr(0, 200)];
  }
  EXPECT_GE(outcomes["ran"], kBacklog / 2) << ::testing::PrintToString(outcomes);
  EXPECT_EQ(outcomes["ran"] + outcomes["not taken in time"], kBacklog) << ::testing::PrintToString(outcomes);
  EXPECT_EQ(serve.spawner_faults(), 1u) << serve.server->log();
  EXPECT_NE(serve.spawner(), spawner);
}

}  // namespace
}  // namespace relay::testing
