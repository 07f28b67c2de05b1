// The program as a user runs it: exit statuses, which stream gets what, and
// the logging set-up that the environment chooses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "run_binary.hpp"

namespace relay::testing {
namespace {

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("relay-cli-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // Makes `serve` stop at its first step, loading the settings, instead of serving.
  void write_unparsable_config() {
    auto dir = home_ / "config" / "quorvane-relay";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.json") << "{\"version\": ";
  }

  RunResult run(const std::vector<std::string>& args,
                std::map<std::string, std::optional<std::string>> env = {}) {
    env.try_emplace("HOME", home_.string());
    env.try_emplace("XDG_CONFIG_HOME", (home_ / "config").string());
    env.try_emplace("RUST_LOG", std::nullopt);
    env.try_emplace("NO_COLOR", std::nullopt);
    return run_relay(args, env);
  }

  std::filesystem::path home_;
};

TEST_F(ProcessTest, VersionGoesToStandardOutput) {
  for (const char* flag : {"--version", "-V"}) {
    auto r = run({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, "quorvane-relay 0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ProcessTest, HelpGoesToStandardOutput) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_NE(r.out.find("Quorvane Relay - Connect hosted Tamsek to local capabilities"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  auto r = run({"help", "key"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Manage API keys"), std::string::npos);
  EXPECT_NE(r.out.find("revoke"), std::string::npos);
}

TEST_F(ProcessTest, BareProgramPrintsHelpOnStandardErrorWithStatus2) {
  auto r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // Every command, in order, with its description.
  const char* commands[] = {"serve", "key", "dynamic", "hue", "status", "config"};
  std::size_t last = 0;
  for (const char* c : commands) {
    auto at = r.err.find(std::string("\n  ") + c + " ");
    ASSERT_NE(at, std::string::npos) << c;
    EXPECT_GT(at, last) << c;
    last = at;
  }
  EXPECT_NE(r.err.find("Read and change relay settings. With no subcommand in a terminal, opens an editor"),
            std::string::npos);
}

TEST_F(ProcessTest, CommandWithoutRequiredSubcommandPrintsItsHelp) {
  struct Case {
    std::string command;
    std::string listed;  // a subcommand its help names
  };
  for (const Case& c : {Case{"key", "create"}, Case{"dynamic", "pair"}, Case{"hue", "lights"}}) {
    auto r = run({c.command});
    EXPECT_EQ(r.status, 2) << c.command;
    EXPECT_EQ(r.out, "") << c.command;
    EXPECT_NE(r.err.find("Usage: quorvane-relay " + c.command), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.listed), std::string::npos) << r.err;
  }
}

TEST_F(ProcessTest, ParseErrorsEndWithStatus2AndUsageOnStandardError) {
  for (std::vector<std::string> args : {
           std::vector<std::string>{"serve", "--version"},
           {"--bogus"},
           {"frobnicate"},
           {"serve", "--port", "99999"},
           {"serve", "--port", "+1"},
           {"serve", "--port", "0x50"},
           {"serve", "--port", " 80"},
           {"serve", "--port"},
           {"status", "--format", "table"},
           {"hue", "light", "1", "--on", "--off"},
           {"dynamic", "pair", "CODE"},
           {"key", "create"},
       }) {
    auto r = run(args);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err.find("Usage: quorvane-relay"), std::string::npos) << shown << "\n" << r.err;
  }
}

TEST_F(ProcessTest, ServeLogsStartingAtInfoThenReportsItsError) {
  write_unparsable_config();
  auto r = run({"serve"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // One log line, then the error report.
  auto nl = r.err.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string line = r.err.substr(0, nl);
  EXPECT_EQ(line.size(), std::string("2025-01-31T08:15:02.123456Z  INFO quorvane_relay: Quorvane Relay starting...").size())
      << line;
  EXPECT_EQ(line[10], 'T');
  EXPECT_EQ(line[26], 'Z');
  EXPECT_TRUE(line.ends_with("  INFO quorvane_relay: Quorvane Relay starting...")) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_TRUE(r.err.substr(nl + 1).starts_with("Error: Failed to parse config file: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n\nCaused by:\n    EOF while parsing a value at line 1 column 12\n")) << r.err;
}

TEST_F(ProcessTest, ColourUnlessNoColorIsSetNonEmpty) {
  write_unparsable_config();
  EXPECT_NE(run({"serve"}).err.find("\x1b["), std::string::npos);
  EXPECT_NE(run({"serve"}, {{"NO_COLOR", ""}}).err.find("\x1b["), std::string::npos);
  EXPECT_EQ(run({"serve"}, {{"NO_COLOR", "1"}}).err.find("\x1b["), std::string::npos);
}

TEST_F(ProcessTest, RustLogChoosesTheFilter) {
  struct Case {
    std::optional<std::string> rust_log;
    bool logged;
  };
  write_unparsable_config();
  for (const Case& c : {Case{std::nullopt, true}, Case{"warn", false}, Case{"", false},
                        Case{"quorvane_relay=info", true}, Case{"warn,quorvane_relay=debug", true},
                        Case{"quorvane_relay::cli=trace", false}, Case{"info,foo=loud", true},
                        Case{"off", false}}) {
    auto r = run({"serve"}, {{"NO_COLOR", "1"}, {"RUST_LOG", c.rust_log}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("Quorvane Relay starting...") != std::string::npos, c.logged)
        << c.rust_log.value_or("(unset)") << "\n" << r.err;
  }
}

TEST_F(ProcessTest, CommandResultGoesToStandardOutputWithStatus0) {
  for (std::vector<std::string> args : {std::vector<std::string>{"status"}, {"status", "--format", "json"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << args.size() << ": " << r.err;
    EXPECT_NE(r.out, "");
    EXPECT_TRUE(r.out.ends_with("\n"));
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ProcessTest, CommandErrorIsReportedWithStatus1) {
  // Pairing over plain HTTP to a host that is not local is refused before anything is sent.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"config", "mount", "remove", "no-such-mount"},
        {"dynamic", "pair", "CODE", "--api-base-url", "http://127.0.0.2/"},
        {"key", "revoke", "no-such-id"},
        {"hue", "lights"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n"));
  }
}

}  // namespace
}  // namespace relay::testing
