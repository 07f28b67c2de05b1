#include "plugins/filesystem/remove_tree.hpp"

#include <gtest/gtest.h>

#include "plugins/filesystem/change_support.hpp"

namespace relay::plugins::filesystem {
namespace {

namespace fs = std::filesystem;

TEST(RemoveTree, RemovesEachKindOfEntryItself) {
  struct Case {
    std::string entry;
    std::vector<std::pair<std::string, std::string>> after;
  };
  const Case cases[] = {
      {"m/file.txt", {{"m/file.txt", "-"}, {"m/flink", "@file.txt"}}},
      {"m/flink", {{"m/flink", "-"}, {"m/file.txt", "src"}}},
      {"m/dlink", {{"m/dlink", "-"}, {"m/target/x.txt", "x"}}},
      {"m/out", {{"m/out", "-"}, {"outside/secret", "s"}}},
      {"m/empty", {{"m/empty", "-"}}},
      {"m/target", {{"m/target", "-"}, {"m/dlink", "@target"}, {"outside/secret", "s"}}},
      {"m", {{"m", "-"}, {"outside/secret", "s"}}},
  };
  for (const auto& c : cases) {
    testing::TempDir base;
    testing::make_change_tree(base.path());
    auto r = remove_tree(base / c.entry);
    EXPECT_TRUE(r) << c.entry << ": " << (r ? "" : r.error().message());
    testing::expect_tree(base.path(), c.after, c.entry);
  }
}

TEST(RemoveTree, MissingEntryIsAnError) {
  testing::TempDir base;
  auto r = remove_tree(base / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), ENOENT);
}

TEST(RemoveTree, StopsBelowTheDepthLimit) {
  for (std::size_t depth : {kMaxRemoveDepth, kMaxRemoveDepth + 1}) {
    testing::TempDir base;
    fs::path deepest = base / "t";
    for (std::size_t i = 1; i < depth; ++i) deepest /= "d";
    fs::create_directories(deepest);
    testing::write_file(deepest / "leaf", "l");
    auto r = remove_tree(base / "t");
    if (depth <= kMaxRemoveDepth) {
      EXPECT_TRUE(r) << depth;
      EXPECT_FALSE(fs::exists(base / "t"));
    } else {
      EXPECT_FALSE(r) << depth;
      EXPECT_TRUE(fs::exists(base / "t"));
    }
  }
}

}  // namespace
}  // namespace relay::plugins::filesystem
