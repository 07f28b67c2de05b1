// `config` and `config mount` as a user runs them: the real program on a
// temporary home, run in a folder of the test's, the settings file looked at
// directly.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/run_binary.hpp"
#include "config/model.hpp"
#include "support/files.hpp"
#include "support/relay_server.hpp"
#include "support/temp_dir.hpp"

namespace relay::testing {
namespace {

namespace fs = std::filesystem;
using config::Config;

constexpr std::string_view kRestartHint = "quorvane-relay serve is running; restart it to apply this change.\n";
constexpr std::string_view kEditorHint = "\nRun `quorvane-relay config` in a terminal to edit these interactively.\n";
constexpr std::string_view kAddMount = "Add one with `quorvane-relay config mount add <name> <path>`.\n";
constexpr std::string_view kNoMounts = "No mounts. Add one with `quorvane-relay config mount add <name> <path>`.\n";
constexpr std::string_view kDefaultOrigins = "http://localhost:8081,https://app.tamsek.com,https://quorvane.com";

// Settings whose API address answers nothing, so no change prints the restart hint.
Config quiet() {
  Config c;
  c.server.port = free_port();
  return c;
}

class ConfigCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { work_ = fs::canonical(work_dir_.path()).string(); }

  RunResult config(std::vector<std::string> args) {
    args.insert(args.begin(), "config");
    return run_relay_in(work_, args, home_.env());
  }
  std::string file() const { return slurp(home_.config_file()); }
  Config settings() const {
    auto parsed = config::from_text(file());
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().report());
    return parsed ? *parsed : Config{};
  }
  // `text` with "{W}" standing for the folder the program runs in.
  std::string in_work(std::string_view text) const {
    std::string out(text);
    for (auto at = out.find("{W}"); at != std::string::npos; at = out.find("{W}", at)) out.replace(at, 3, work_);
    return out;
  }

  RelayHome home_;
  TempDir work_dir_;
  std::string work_;
};

const std::string kFreshListing = R"(
Plugins
  hue.enabled                    true   on
  filesystem.enabled             true   on, waiting for a filesystem mount
  opencode_acp.enabled           true   on, waiting for a filesystem mount
  audio.enabled                  true   on
  shell.enabled                  false  off

Mounts
  (none)

Server
  server.host                    127.0.0.1
  server.port                    8080
  server.allowed_origins         http://localhost:8081,https://app.tamsek.com,https://quorvane.com
  server.tls_cert_path           (not set)
  server.tls_key_path            (not set)

Coding agent
  opencode_acp.agent             opencode
  opencode_acp.opencode.command  opencode
  opencode_acp.opencode.args     acp
  opencode_acp.omp.command       omp
  opencode_acp.omp.args          acp
  opencode_acp.max_sessions      32

Audio
  audio.max_clip_bytes           16777216
  audio.max_concurrent_clips     8

Dynamic
  managed by `quorvane-relay dynamic pair`
  enabled       false
)";

TEST_F(ConfigCommandTest, ShowOnAFreshHome) {
  const std::string listing = "Config: " + home_.config_file().string() + "\n" + kFreshListing;
  auto shown = config({"show"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, listing);
  EXPECT_EQ(shown.err, "");
  EXPECT_EQ(file(), *config::to_text(Config::defaults()));  // loading created the defaults

  auto alone = config({});
  ASSERT_EQ(alone.status, 0) << alone.err;
  EXPECT_EQ(alone.out, listing);
  EXPECT_EQ(alone.err, kEditorHint);

  auto json = config({"show", "--format", "json"});
  ASSERT_EQ(json.status, 0);
  EXPECT_EQ(json.out, file() + "\n");
  EXPECT_EQ(json.err, "");
}

TEST_F(ConfigCommandTest, ShowEverySectionOfAnInvalidFile) {
  Config c;
  c.filesystem.mounts = {{"docs", work_, false}, {"ro", "/", true}};
  c.shell.enabled = true;
  c.hue.enabled = false;
  c.server = {"::1", 9000, {}, "/etc/relay/cert.pem", std::nullopt};
  c.opencode_acp.agent = config::AgentKind::Omp;
  c.opencode_acp.omp = {"/opt/omp", {"acp", "--quiet"}};
  c.opencode_acp.opencode.command = "";
  c.opencode_acp.max_sessions = 0;
  c.dynamic.workspace_id = "ws_7";  // shown although the link is off
  home_.write_config(c);
  const std::string before = file();

  auto shown = config({"show"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, in_work("Config: " + home_.config_file().string() + R"(
        invalid (opencode_acp.max_sessions must be at least 1)

Plugins
  hue.enabled                    false  off
  filesystem.enabled             true   on
  opencode_acp.enabled           true   on
  audio.enabled                  true   on
  shell.enabled                  true   on

Mounts
  docs  {W}  (read-write)
  ro  /  (read-only)

Server
  server.host                    ::1
  server.port                    9000
  server.allowed_origins         (not set)
  server.tls_cert_path           /etc/relay/cert.pem
  server.tls_key_path            (not set)

Coding agent
  opencode_acp.agent             omp
  opencode_acp.opencode.command  (not set)
  opencode_acp.opencode.args     acp
  opencode_acp.omp.command       /opt/omp
  opencode_acp.omp.args          acp,--quiet
  opencode_acp.max_sessions      0

Audio
  audio.max_clip_bytes           16777216
  audio.max_concurrent_clips     8

Dynamic
  managed by `quorvane-relay dynamic pair`
  enabled       false
  workspace     ws_7
)"));
  EXPECT_EQ(file(), before);  // shown, never validated away nor rewritten
}

TEST_F(ConfigCommandTest, EachChangePrintsWhatWasSaved) {
  home_.write_config(quiet());
  const auto other_port = std::to_string(free_port());
  struct Step {
    std::vector<std::string> args;
    std::string out;
  };
  const Step steps[] = {
      {{"set", "server.port", "+0" + other_port}, "server.port = " + other_port + "\n"},
      {{"get", "server.port"}, other_port + "\n"},
      {{"set", "server.allowed_origins", " https://a.example , ,https://b.example,"},
       "server.allowed_origins = https://a.example,https://b.example\n"},
      {{"unset", "server.allowed_origins"}, fmt::format("server.allowed_origins = {} (default)\n", kDefaultOrigins)},
      {{"set", "server.tls_cert_path", " /etc/c.pem "}, "server.tls_cert_path = /etc/c.pem\n"},
      {{"set", "server.tls_cert_path", ""}, "server.tls_cert_path = \n"},
      {{"get", "server.tls_cert_path"}, "\n"},
      {{"unset", "server.tls_key_path"}, "server.tls_key_path =  (default)\n"},
      {{"set", "opencode_acp.agent", " omp "}, "opencode_acp.agent = omp\n"},
      {{"set", "server.host", ""}, "server.host = \n"},
      {{"unset", "server.host"}, "server.host = 127.0.0.1 (default)\n"},
      {{"set", "shell.enabled", "ON"}, "shell.enabled = true\n"},
      {{"disable", "shell"}, "Shell: off\n"},
      {{"enable", "shell"}, "Shell: on, waiting for a filesystem mount\n" + std::string(kAddMount)},
      {{"enable", "hue"}, "Hue: on\n"},
      {{"disable", "opencode_acp"}, "Coding agent: off\n"},
      {{"disable", "audio"}, "Audio: off\n"},
      {{"mount", "add", "docs", "."}, in_work("Added mount docs  {W}  (read-write)\n")},
      {{"enable", "filesystem"}, "Filesystem: on\n"},
      {{"enable", "shell"}, "Shell: on\n"},
  };
  for (const Step& step : steps) {
    auto r = config(step.args);
    EXPECT_EQ(r.status, 0) << step.args[0] << " " << step.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, step.out) << step.args[0] << " " << step.args[1];
    EXPECT_EQ(r.err, "") << step.args[0] << " " << step.args[1];
  }
  Config expected = Config::defaults();
  expected.server.port = static_cast<std::uint16_t>(std::stoi(other_port));
  expected.opencode_acp.agent = config::AgentKind::Omp;
  expected.opencode_acp.enabled = false;
  expected.audio.enabled = false;
  expected.shell.enabled = true;
  expected.filesystem.mounts = {{"docs", work_, false}};
  EXPECT_EQ(settings(), expected);
}

TEST_F(ConfigCommandTest, ARefusedChangeKeepsTheFileByteForByte) {
  Config c = quiet();
  c.filesystem.mounts = {{"docs", work_, false}};
  home_.write_config(c);
  const std::string before = file();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"set", "server.port", "65536"},
       "server.port takes a whole number; '65536' is not one (number too large to fit in target type)"},
      {{"set", "server.port", " 80 80 "}, "server.port takes a whole number; '80 80' is not one (invalid digit found in string)"},
      {{"set", "audio.max_concurrent_clips", ""},
       "audio.max_concurrent_clips takes a whole number; '' is not one (cannot parse integer from empty string)"},
      {{"set", "shell.enabled", " yes "}, "shell.enabled is on or off; 'yes' is neither"},
      {{"set", "opencode_acp.agent", "OpenCode"}, "opencode_acp.agent: 'OpenCode' is not an agent; use opencode or omp"},
      {{"set", "opencode_acp.max_sessions", "0"}, "opencode_acp.max_sessions must be at least 1"},
      {{"set", "audio.max_clip_bytes", "18446744073709551615"}, "audio.max_clip_bytes must be between 65536 and 16777216"},
      {{"mount", "add", "docs", "/"}, "duplicate filesystem mount name: docs"},
      {{"mount", "remove", "nope"}, "no filesystem mount is named 'nope'"},
  };
  for (const Case& k : cases) {
    auto r = config(k.args);
    EXPECT_EQ(r.status, 1) << k.error;
    EXPECT_EQ(r.out, "") << k.error;
    EXPECT_EQ(r.err, "Error: " + k.error + "\n");
    EXPECT_EQ(file(), before) << k.error;
  }
}

TEST_F(ConfigCommandTest, RestartHintWhileSomethingListensAtTheSavedAddress) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto listening = std::to_string(listener.local_endpoint().port());
  Config c = quiet();
  c.server.port = listener.local_endpoint().port();
  home_.write_config(c);

  auto r = config({"enable", "hue"});  // unchanged, still saved and probed
  EXPECT_EQ(r.out, "Hue: on\n");
  EXPECT_EQ(r.err, kRestartHint);
  // The address the settings held before the change is probed too; after
  // that, a listener that is no `serve` (it leaves no record) is not found.
  auto moved = config({"set", "server.port", std::to_string(quiet().server.port)});
  EXPECT_EQ(moved.status, 0);
  EXPECT_EQ(moved.err, kRestartHint);
  auto next = config({"enable", "hue"});
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.err, "");
  auto back = config({"set", "server.port", listening});
  EXPECT_EQ(back.out, "server.port = " + listening + "\n");
  EXPECT_EQ(back.err, kRestartHint);
  // Reading never probes.
  EXPECT_EQ(config({"get", "server.port"}).err, "");
  EXPECT_EQ(config({"show"}).err, "");
}

// `serve --port` listens where the file does not say: a change made while it
// runs is still reported, and nothing is once it has gone.
TEST_F(ConfigCommandTest, RestartHintFindsTheServeWhereverItListens) {
  fs::create_directory(work_dir_ / "work");
  Config c = quiet();  // the file's own address answers nothing
  c.filesystem.mounts = {{"work", fs::path(work_) / "work", false}};
  auto started = RelayServer::start({.config = c});  // on a port of its own
  ASSERT_TRUE(started) << started.error().report();
  RelayServer& server = **started;
  ASSERT_NE(server.port(), c.server.port);
  const RelayHome& home = server.home();
  const fs::path record = home.config_dir() / "serve.json";
  auto change = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "config");
    return run_relay_in(work_, args, home.env());
  };

  auto removed = change({"mount", "remove", "work"});
  EXPECT_EQ(removed.out, in_work("Removed mount work  {W}/work  (read-write)\n"));
  EXPECT_EQ(removed.err, kRestartHint);
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second `serve` on the same port cannot bind it and ends: the first is still found.
  auto second = run_relay({"serve", "--port", std::to_string(server.port())}, home.env(), 60);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Address already in use"), std::string::npos) << second.err;
  auto added = change({"mount", "add", "work", "work", "--read-only"});
  EXPECT_EQ(added.out, in_work("Added mount work  {W}/work  (read-only)\n"));
  EXPECT_EQ(added.err, kRestartHint);

  // Killed, `serve` leaves its record behind, naming a process that is gone or
  // (its id given to another) an address where nothing answers; a record
  // spoilt on disk is no record either.
  server.process().kill();
  ASSERT_TRUE(fs::exists(record));
  auto left = nlohmann::json::parse(slurp(record));
  auto taken = left;
  taken["pid"] = ::getpid();
  struct Case {
    std::string what;
    std::string text;
  };
  const Case cases[] = {
      {"the record the killed serve left", left.dump()},
      {"its process id taken by a running process", taken.dump()},
      {"a record cut short", left.dump().substr(0, 12)},
      {"an empty record", ""},
  };
  for (const Case& k : cases) {
    std::ofstream(record, std::ios::binary | std::ios::trunc) << k.text;
    auto r = change({"enable", "hue"});
    EXPECT_EQ(r.status, 0) << k.what;
    EXPECT_EQ(r.out, "Hue: on\n") << k.what;
    EXPECT_EQ(r.err, "") << k.what;
  }
}

// `serve` on the file's address: moving the file's port away is a change that
// waits for a restart, and so is every change after it.
TEST_F(ConfigCommandTest, RestartHintAfterTheServersPortIsMoved) {
  const Config c = quiet();
  auto started = RelayServer::start({.config = c, .port = c.server.port});
  ASSERT_TRUE(started) << started.error().report();
  const RelayHome& home = (*started)->home();
  const std::string moved_to = std::to_string(quiet().server.port);
  struct Step {
    std::vector<std::string> args;
    std::string out;
  };
  const Step steps[] = {
      {{"set", "server.port", moved_to}, "server.port = " + moved_to + "\n"},
      {{"enable", "hue"}, "Hue: on\n"},
      {{"unset", "server.port"}, "server.port = 8080 (default)\n"},
  };
  for (const Step& step : steps) {
    std::vector<std::string> args = step.args;
    args.insert(args.begin(), "config");
    auto r = run_relay_in(work_, args, home.env());
    EXPECT_EQ(r.status, 0) << step.out << r.err;
    EXPECT_EQ(r.out, step.out);
    EXPECT_EQ(r.err, kRestartHint) << step.out;
  }
}

TEST_F(ConfigCommandTest, PathPrintsTheFileAndCreatesNothing) {
  TempDir bare;  // no configuration folder yet
  Env env = home_.env({{"HOME", bare.path().string()}, {"XDG_CONFIG_HOME", (bare / "xdg").string()}});
  auto r = run_relay({"config", "path"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (bare / "xdg" / "quorvane-relay" / "config.json").string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_empty(bare.path()));

  auto nowhere = run_relay({"config", "path"}, home_.env({{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}}));
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.out, "");
  EXPECT_EQ(nowhere.err, "Error: Failed to get config directory\n");
}

TEST_F(ConfigCommandTest, MountsAddedListedAndRemoved) {
  for (auto dir : {"docs", "src", "gone"}) fs::create_directory(work_dir_ / dir);
  std::ofstream(work_dir_ / "notes.txt") << "a file";
  home_.write_config(quiet());
  const std::string bad_name = "' : use lower case letters, digits, '-' and '_'\n";
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err = "";
    std::function<void()> before = nullptr;
  };
  const Step steps[] = {
      {{"mount", "list"}, 0, std::string(kNoMounts)},
      {{"mount", "list", "--format", "json"}, 0, "[]\n"},
      {{"mount", "add", "docs", "docs"}, 0, "Added mount docs  {W}/docs  (read-write)\n"},
      {{"mount", "add", "src", ".//src/./", "--read-only"}, 0, "Added mount src  {W}/src  (read-only)\n"},
      {{"mount", "add", "Docs", "docs"}, 1, "",
       "Error: invalid filesystem mount name 'Docs': use lower case letters, digits, '-' and '_'\n"},
      {{"mount", "add", "my docs", "docs"}, 1, "",
       "Error: invalid filesystem mount name 'my docs': use lower case letters, digits, '-' and '_'\n"},
      {{"mount", "add", "a.b", "docs"}, 1, "",
       "Error: invalid filesystem mount name 'a.b': use lower case letters, digits, '-' and '_'\n"},
      {{"mount", "add", "docs", "src"}, 1, "", "Error: duplicate filesystem mount name: docs\n"},
      {{"mount", "add", "notes", "notes.txt"}, 1, "",
       "Error: filesystem mount 'notes' path must be an existing directory\n"},
      {{"mount", "add", "nothing", "missing"}, 1, "",
       "Error: filesystem mount 'nothing' path must be an existing directory\n"},
      {{"mount", "add", "here", "."}, 0, "Added mount here  {W}  (read-write)\n"},
      {{"mount", "list"}, 0, "docs  {W}/docs  (read-write)\nsrc  {W}/src  (read-only)\nhere  {W}  (read-write)\n"},
      {{"mount", "list", "--format", "json"}, 0,
       "[\n  {\n    \"name\": \"docs\",\n    \"path\": \"{W}/docs\",\n    \"read_only\": false\n  },\n"
       "  {\n    \"name\": \"src\",\n    \"path\": \"{W}/src\",\n    \"read_only\": true\n  },\n"
       "  {\n    \"name\": \"here\",\n    \"path\": \"{W}\",\n    \"read_only\": false\n  }\n]\n"},
      {{"mount", "remove", "nope"}, 1, "", "Error: no filesystem mount is named 'nope'\n"},
      {{"mount", "remove", "DOCS"}, 1, "", "Error: no filesystem mount is named 'DOCS'\n"},
      {{"mount", "add", "gone", "gone"}, 0, "Added mount gone  {W}/gone  (read-write)\n"},
      // A mount whose folder has vanished refuses every other change, removing another mount too.
      {{"mount", "remove", "docs"}, 1, "", "Error: filesystem mount 'gone' path must be an existing directory\n",
       [this] { fs::remove(work_dir_ / "gone"); }},
      {{"enable", "shell"}, 1, "", "Error: filesystem mount 'gone' path must be an existing directory\n"},
      {{"mount", "remove", "gone"}, 0, "Removed mount gone  {W}/gone  (read-write)\n"},
      {{"mount", "remove", "src"}, 0, "Removed mount src  {W}/src  (read-only)\n"},
      {{"mount", "remove", "here"}, 0, "Removed mount here  {W}  (read-write)\n"},
      {{"mount", "remove", "docs"}, 0, "Removed mount docs  {W}/docs  (read-write)\n"},
      {{"mount", "list"}, 0, std::string(kNoMounts)},
      // An older mount of the file with a relative path refuses an add.
      {{"mount", "add", "docs", "docs"}, 1, "", "Error: filesystem mount 'old' path must be absolute\n",
       [this] {
         Config c = settings();
         c.filesystem.mounts = {{"old", "relative/dir", false}};
         home_.write_config(c);
       }},
  };
  for (const Step& step : steps) {
    if (step.before) step.before();
    const std::string before = file();
    auto r = config(step.args);
    const std::string what = step.args[1] + " " + (step.args.size() > 2 ? step.args[2] : "");
    EXPECT_EQ(r.status, step.status) << what << ": " << r.err;
    EXPECT_EQ(r.out, in_work(step.out)) << what;
    EXPECT_EQ(r.err, step.err) << what;
    if (step.status != 0) {
      EXPECT_EQ(file(), before) << what;
    }
  }
}

TEST_F(ConfigCommandTest, ParallelMountAddsKeepEveryMount) {
  home_.write_config(quiet());
  constexpr int kRuns = 8;
  std::vector<RunResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    fs::create_directory(work_dir_ / std::to_string(i));
    runs.emplace_back([&, i] { results[i] = config({"mount", "add", "m" + std::to_string(i), std::to_string(i)}); });
  }
  for (auto& t : runs) t.join();
  for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.err;
  auto mounts = settings().filesystem.mounts;
  ASSERT_EQ(mounts.size(), std::size_t{kRuns});
  std::vector<std::string> names;
  for (const auto& m : mounts) names.push_back(m.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7"}));
  struct stat st {};
  ASSERT_EQ(::stat((home_.config_dir() / "config.json.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigCommandTest, ALookupThatNeverEndsDoesNotHoldTheExit) {
  const fs::path fifo = work_dir_ / "lookup";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Config c = quiet();
  c.server.host = "relay-probe.test";  // a name, so the probe looks it up
  home_.write_config(c);
  // The lookup waits for a writer of the FIFO, which never comes: a held
  // process would be killed by the run's time limit and report no status.
  auto r = run_relay_in(work_, {"config", "enable", "hue"}, home_.env({{"QUORVANE_RELAY_TEST_HOLD_LOOKUP", fifo.string()}}),
                        15);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Hue: on\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace relay::testing
