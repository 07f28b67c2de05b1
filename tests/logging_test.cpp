#include "logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace relay::log {
namespace {

using L = Level;

TEST(Filter, RustLogGrammar) {
  struct Case {
    std::string_view text;
    Level level;
    std::string_view target;
    bool passes;
  };
  const Case cases[] = {
      {"info", L::info, "any::thing", true},
      {"info", L::debug, "any::thing", false},
      {"INFO", L::info, "x", true},
      {"Warn", L::info, "x", false},
      {"3", L::info, "x", true},
      {"3", L::debug, "x", false},
      {"5", L::trace, "x", true},
      {"1", L::warn, "x", false},
      {"0", L::error, "x", false},
      {"off", L::error, "x", false},
      {"", L::error, "x", false},  // valid, without directives: nothing passes
      {",,", L::error, "x", false},
      {"quorvane_relay", L::trace, "quorvane_relay::server", true},  // a bare target passes every level
      {"quorvane_relay", L::error, "other", false},                 // and nothing else
      {"warn,quorvane_relay::server=debug", L::debug, "quorvane_relay::server::tls", true},
      {"warn,quorvane_relay::server=debug", L::debug, "quorvane_relay::cli", false},
      {"warn,quorvane_relay::server=debug", L::warn, "hyper", true},
      {"quorvane_relay=info,quorvane_relay::server=off", L::error, "quorvane_relay::server", false},
      {"quorvane_relay=info,quorvane_relay::server=off", L::info, "quorvane_relay::cli", true},
      {"quorvane_relay::server=off,quorvane_relay=info", L::error, "quorvane_relay::server", false},  // order does not matter
      {"quorvane=debug", L::debug, "quorvane_relay", true},  // a plain text prefix, as the grammar has it
      {"info,warn", L::info, "x", false},                      // a later directive for the same target wins
      {"a=DEBUG", L::debug, "a", true},
      {"a=", L::trace, "a", true},
      {" info , a=debug ", L::debug, "a::b", true},
      {"my-crate::x=2", L::warn, "my-crate::x", true},
  };
  for (const Case& c : cases) {
    auto filter = Filter::parse(c.text);
    ASSERT_TRUE(filter) << c.text;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes) << c.text << " / " << c.target;
  }
}

TEST(Filter, AnyInvalidDirectiveMakesTheWholeTextInvalid) {
  for (std::string_view bad : {"info,foo=loud", "=info", "foo bar", "foo=6", "a.b=info", "foo[span]=info", "a=b=c",
                               "héllo", "info;debug"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
}

TEST(Filter, AtLeast) {
  auto warn = Filter::at_least(L::warn);
  EXPECT_TRUE(warn.enabled(L::error, "x"));
  EXPECT_TRUE(warn.enabled(L::warn, "x"));
  EXPECT_FALSE(warn.enabled(L::info, "x"));
}

std::chrono::system_clock::time_point sample_time() {
  using namespace std::chrono;
  return sys_days{year{2025} / 1 / 31} + hours{8} + minutes{15} + seconds{2} + nanoseconds{123456789};
}

TEST(FormatLine, PlainLayout) {
  std::vector<Field> fields{field("addr", "127.0.0.1:8080"), field("count", 3)};
  EXPECT_EQ(format_line(sample_time(), L::info, "quorvane_relay::server", "Server listening", fields, "", false),
            "2025-01-31T08:15:02.123456Z  INFO quorvane_relay::server: Server listening addr=127.0.0.1:8080 count=3\n");
  EXPECT_EQ(format_line(sample_time(), L::error, "t", "m", {}, "", false), "2025-01-31T08:15:02.123456Z ERROR t: m\n");
  EXPECT_EQ(format_line(sample_time(), L::warn, "t", "m", {}, "", false), "2025-01-31T08:15:02.123456Z  WARN t: m\n");
  EXPECT_EQ(format_line(sample_time(), L::debug, "t", "m", {}, "request{method=GET}", false),
            "2025-01-31T08:15:02.123456Z DEBUG request{method=GET}: t: m\n");
  using namespace std::chrono;
  EXPECT_EQ(format_line(sys_days{year{2000} / 2 / 29}, L::trace, "t", "m", {}, "", false),
            "2000-02-29T00:00:00.000000Z TRACE t: m\n");
}

TEST(FormatLine, ColourMarksLevelAndTarget) {
  std::vector<Field> fields{field("k", "v")};
  std::string line = format_line(sample_time(), L::info, "quorvane_relay", "hello", fields, "", true);
  EXPECT_NE(line.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << line;
  EXPECT_NE(line.find("\x1b[2mquorvane_relay:\x1b[0m hello"), std::string::npos) << line;
  EXPECT_NE(line.find("\x1b[2m2025-01-31T08:15:02.123456Z\x1b[0m"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("k\x1b[0m\x1b[2m=\x1b[0mv\n")) << line;
  EXPECT_NE(format_line(sample_time(), L::error, "t", "m", {}, "", true).find("\x1b[31mERROR"), std::string::npos);
}

TEST(FormatLine, ControlCharactersCannotForgeALine) {
  struct Case {
    std::string_view raw;
    std::string_view shown;
  };
  const Case cases[] = {
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string_view("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b", "csi\\u{9b}"},
      {"ls\xe2\x80\xa8", "ls\\u{2028}"},
      {"bad\xff", "bad\\xff"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
  };
  for (const Case& c : cases) {
    std::vector<Field> fields{Field{"v", std::string(c.raw)}};
    std::string line = format_line(sample_time(), L::info, "t", c.raw, fields, "", false);
    EXPECT_EQ(line, fmt::format("2025-01-31T08:15:02.123456Z  INFO t: {} v={}\n", c.shown, c.shown));
  }
}

TEST(LoggingDeathTest, ConcurrentEventsAreWholeLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child is this binary started again, running this test from its start:
  // it finds the parent's file through the environment.
  std::string path = ::testing::TempDir() + "relay-log-" + std::to_string(::getpid());
  ::setenv("RELAY_LOG_TEST_FILE", path.c_str(), 0);
  EXPECT_EXIT(
      {
        int fd = ::open(std::getenv("RELAY_LOG_TEST_FILE"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        EXPECT_FALSE(enabled(L::error, "t"));  // nothing is written before init
        init(Filter::parse("info,noisy=off").value(), false);
        init(Filter::at_least(L::trace), true);  // ignored: the first set-up stays
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
          threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
              RELAY_INFO("quorvane_relay::test", "event", field("thread", t), field("i", i));
              RELAY_DEBUG("quorvane_relay::test", "hidden");
              RELAY_ERROR("noisy", "hidden");
            }
          });
        }
        for (auto& th : threads) th.join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find("hidden"), std::string::npos);
    EXPECT_NE(line.find("  INFO quorvane_relay::test: event thread="), std::string::npos) << line;
  }
  EXPECT_EQ(count, 8 * 200);
  ::unlink(path.c_str());
  ::unsetenv("RELAY_LOG_TEST_FILE");
}

}  // namespace
}  // namespace relay::log
