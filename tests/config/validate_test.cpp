#include <fstream>

#include <gtest/gtest.h>

#include "config/model.hpp"
#include "support/temp_dir.hpp"

namespace relay::config {
namespace {

std::string first_failure(const Config& c) {
  auto r = c.validate();
  return r ? "<ok>" : r.error().message();
}

TEST(ConfigValidate, DefaultsPass) { EXPECT_EQ(first_failure(Config::defaults()), "<ok>"); }

TEST(ConfigValidate, MountNames) {
  testing::TempDir dir;
  for (std::string ok : {"docs", "my-docs_2", "0"}) {
    Config c;
    c.filesystem.mounts = {{ok, dir.path(), false}};
    EXPECT_EQ(first_failure(c), "<ok>") << ok;
  }
  for (std::string bad : {"Docs", "my docs", "doc.s", "d\xC3\xA9", ""}) {
    Config c;
    c.filesystem.mounts = {{bad, dir.path(), false}};
    EXPECT_EQ(first_failure(c), "invalid filesystem mount name '" + bad +
                                    "': use lower case letters, digits, '-' and '_'")
        << bad;
  }
}

TEST(ConfigValidate, MountsAreCheckedOneAtATimeInOrder) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  struct Case {
    std::vector<FilesystemMountConfig> mounts;
    std::string message;
  };
  const Case cases[] = {
      {{{"a", dir.path(), false}, {"a", "/elsewhere", true}}, "duplicate filesystem mount name: a"},
      {{{"a", "relative", false}, {"B", dir.path(), false}}, "filesystem mount 'a' path must be absolute"},
      {{{"gone", dir / "missing", false}}, "filesystem mount 'gone' path must be an existing directory"},
      {{{"file", dir / "file", false}}, "filesystem mount 'file' path must be an existing directory"},
  };
  for (const auto& c : cases) {
    Config config;
    config.filesystem.mounts = c.mounts;
    EXPECT_EQ(first_failure(config), c.message);
  }
}

TEST(ConfigValidate, SectionsAreCheckedWhetherEnabledOrNot) {
  Config c;
  c.opencode_acp.enabled = false;
  c.opencode_acp.max_sessions = 0;
  c.filesystem.mounts = {{"Bad", "/", false}};
  EXPECT_EQ(first_failure(c), "invalid filesystem mount name 'Bad': use lower case letters, digits, '-' and '_'");
  c.filesystem.mounts.clear();
  EXPECT_EQ(first_failure(c), "opencode_acp.max_sessions must be at least 1");

  struct Limits {
    std::uint64_t bytes, clips;
    std::string message;
  };
  const Limits limits[] = {
      {65536, 1, "<ok>"},
      {16777216, 32, "<ok>"},
      {65535, 8, "audio.max_clip_bytes must be between 65536 and 16777216"},
      {16777217, 8, "audio.max_clip_bytes must be between 65536 and 16777216"},
      {65536, 0, "audio.max_concurrent_clips must be between 1 and 32"},
      {65536, 33, "audio.max_concurrent_clips must be between 1 and 32"},
  };
  for (const auto& l : limits) {
    Config a;
    a.audio = {false, l.bytes, l.clips};
    EXPECT_EQ(first_failure(a), l.message) << l.bytes << " " << l.clips;
  }
}

TEST(ConfigValidate, DynamicSectionOnlyWhenEnabled) {
  testing::TempDir dir;
  std::ofstream(dir / "key") << "k";
  auto enabled = [&](std::string base) {
    Config c;
    c.dynamic = {true, base, "not a url", "ri", "co", "ws", "machine_1", dir / "key"};
    return c;
  };
  Config off;
  off.dynamic.api_base_url = "nonsense";
  EXPECT_EQ(first_failure(off), "<ok>");

  const std::pair<std::string, std::string> bases[] = {
      {"https://relay.example.com", "<ok>"},
      {"http://localhost", "<ok>"},
      {"http://127.0.0.1:9000/api", "<ok>"},
      {"http://[::1]:8080", "<ok>"},
      {"HTTP://LOCALHOST", "<ok>"},
      {"http://example.com", "dynamic.api_base_url must use https unless host is localhost"},
      {"ftp://localhost", "dynamic.api_base_url must use https unless host is localhost"},
      {"no url", "dynamic.api_base_url must be a valid URL"},
      {"   ", "dynamic.api_base_url is required when dynamic relay is enabled"},
  };
  for (const auto& [base, message] : bases) EXPECT_EQ(first_failure(enabled(base)), message) << base;
  auto invalid = enabled("/relative").validate();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().causes().size(), 1u);

  Config c = enabled("https://x");
  c.dynamic.machine_id = "\xE3\x80\x80";  // ideographic space only
  EXPECT_EQ(first_failure(c), "dynamic.machine_id is required when dynamic relay is enabled");
  c = enabled("https://x");
  c.dynamic.private_key_path.reset();
  EXPECT_EQ(first_failure(c), "dynamic.private_key_path is required when dynamic relay is enabled");
  c.dynamic.private_key_path = dir.path();
  EXPECT_EQ(first_failure(c), "dynamic.private_key_path must be an existing file");
}

TEST(ConfigValidate, RemoveMountTakesTheFirstExactMatch) {
  FilesystemConfig fs;
  fs.mounts = {{"docs", "/a", false}, {"docs", "/b", false}, {"w", "/w", true}};
  auto removed = fs.remove_mount("docs");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->path, "/a");
  ASSERT_EQ(fs.mounts.size(), 2u);
  EXPECT_EQ(fs.mounts[0].path, "/b");
  auto missing = fs.remove_mount("Docs");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no filesystem mount is named 'Docs'");
  EXPECT_EQ(fs.mounts.size(), 2u);
}

}  // namespace
}  // namespace relay::config
