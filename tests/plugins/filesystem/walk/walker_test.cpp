#include "plugins/filesystem/walk/walker.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "plugins/filesystem/fs_support.hpp"

namespace relay::plugins::filesystem::walk {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class Walker : public ::testing::Test {
 protected:
  // Every entry below `start` as a path relative to it, in walk order.
  std::vector<std::string> walked(const fs::path& start, WalkOptions options = {}) {
    if (!options.global_excludes) options.global_excludes = fs::path();  // no user file in tests
    std::vector<std::string> out;
    auto ok = walk(start, options, [&](const WalkEntry& e) {
      if (e.depth > 0) out.push_back(e.path.lexically_relative(start).generic_string());
      return true;
    });
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
    return out;
  }
  std::set<std::string> walked_set(const fs::path& start, WalkOptions options = {}) {
    auto v = walked(start, std::move(options));
    return {v.begin(), v.end()};
  }

  testing::TempDir tmp_;
};

TEST_F(Walker, GitignoreAppliesOnlyInsideARepository) {
  fs::path plain = tmp_ / "plain";
  write_file(plain / ".gitignore", "*.log\n");
  write_file(plain / "a.log");
  EXPECT_EQ(walked_set(plain), (std::set<std::string>{"a.log"}));

  fs::create_directories(plain / ".git");
  EXPECT_EQ(walked_set(plain), (std::set<std::string>{}));

  // A ".git" file (a linked worktree) marks a repository too.
  fs::remove_all(plain / ".git");
  write_file(plain / ".git", "gitdir: /nonexistent\n");
  EXPECT_EQ(walked_set(plain), (std::set<std::string>{}));
}

TEST_F(Walker, IgnoreFilesApplyEverywhereAndWinOverGitignore) {
  fs::path repo = tmp_ / "repo";
  fs::create_directories(repo / ".git");
  write_file(repo / ".gitignore", "*.tmp\nkeep.txt\n");
  write_file(repo / ".ignore", "!keep.txt\n");
  write_file(repo / "keep.txt");
  write_file(repo / "x.tmp");
  write_file(repo / "y.txt");
  EXPECT_EQ(walked_set(repo), (std::set<std::string>{"keep.txt", "y.txt"}));

  fs::path plain = tmp_ / "plain";
  write_file(plain / ".ignore", "secret/\n");
  write_file(plain / "secret" / "inside.txt");
  write_file(plain / "open.txt");
  EXPECT_EQ(walked_set(plain), (std::set<std::string>{"open.txt"}));
}

TEST_F(Walker, DeeperFilesOverrideShallowerOnes) {
  fs::path repo = tmp_ / "repo";
  fs::create_directories(repo / ".git");
  write_file(repo / ".gitignore", "*.gen\n");
  write_file(repo / "sub" / ".gitignore", "!keep.gen\n");
  write_file(repo / "sub" / "keep.gen");
  write_file(repo / "sub" / "drop.gen");
  write_file(repo / "keep.gen");
  write_file(repo / "sub" / "deeper" / ".gitignore", "/only_here\n");
  write_file(repo / "sub" / "deeper" / "only_here");
  write_file(repo / "sub" / "deeper" / "x" / "only_here");
  EXPECT_EQ(walked_set(repo), (std::set<std::string>{"sub", "sub/keep.gen", "sub/deeper", "sub/deeper/x",
                                                     "sub/deeper/x/only_here"}));
}

TEST_F(Walker, IgnoreFilesAboveTheStartApply) {
  fs::path repo = tmp_ / "repo";
  fs::create_directories(repo / ".git");
  write_file(repo / ".gitignore", "/docs/build/\n*.o\n");
  write_file(repo / "docs" / "build" / "out.html");
  write_file(repo / "docs" / "a.o");
  write_file(repo / "docs" / "a.md");
  write_file(repo / ".git" / "info" / "exclude", "*.bak\n");
  write_file(repo / "docs" / "old.bak");
  EXPECT_EQ(walked(repo / "docs"), (std::vector<std::string>{"a.md"}));

  // Above the repository's top, .gitignore files no longer count; .ignore files do.
  write_file(tmp_ / ".gitignore", "a.md\n");
  write_file(tmp_ / ".ignore", "*.md\n!a.md\nz.md\n");
  write_file(repo / "docs" / "z.md");
  EXPECT_EQ(walked_set(repo / "docs"), (std::set<std::string>{"a.md"}));
}

TEST_F(Walker, GlobalExcludesApplyInRepositoriesOnly) {
  write_file(tmp_ / "global", "*.swp\n");
  write_file(tmp_ / "repo" / "a.swp");
  write_file(tmp_ / "repo" / "b.txt");
  WalkOptions options;
  options.global_excludes = tmp_ / "global";
  EXPECT_EQ(walked_set(tmp_ / "repo", options), (std::set<std::string>{"a.swp", "b.txt"}));
  fs::create_directories(tmp_ / "repo" / ".git");
  EXPECT_EQ(walked_set(tmp_ / "repo", options), (std::set<std::string>{"b.txt"}));
  // The repository's own files win over the global one.
  write_file(tmp_ / "repo" / ".gitignore", "!a.swp\n");
  EXPECT_EQ(walked_set(tmp_ / "repo", options), (std::set<std::string>{"a.swp", "b.txt"}));
}

TEST_F(Walker, HiddenEntriesAndLinks) {
  fs::path root = tmp_ / "root";
  write_file(root / ".hidden" / "inner.txt");
  write_file(root / ".dotfile");
  write_file(root / "dir" / "f.txt");
  fs::create_directory_symlink("dir", root / "link");
  EXPECT_EQ(walked_set(root), (std::set<std::string>{"dir", "dir/f.txt", "link"}));  // the link is not entered

  WalkOptions all;
  all.include_hidden = true;
  EXPECT_EQ(walked_set(root, all),
            (std::set<std::string>{".hidden", ".hidden/inner.txt", ".dotfile", "dir", "dir/f.txt", "link"}));

  // A "!" rule brings a hidden entry back.
  write_file(root / ".ignore", "!.dotfile\n");
  EXPECT_EQ(walked_set(root), (std::set<std::string>{".dotfile", "dir", "dir/f.txt", "link"}));
}

TEST_F(Walker, DepthFirstTypesAndTheStart) {
  fs::path root = tmp_ / "root";
  write_file(root / "a" / "b" / "c.txt");
  write_file(root / "d.txt");
  fs::create_symlink("d.txt", root / "e");
  std::vector<WalkEntry> entries;
  ASSERT_TRUE(walk(root, WalkOptions{false, fs::path()}, [&](const WalkEntry& e) {
    entries.push_back(e);
    return true;
  }));
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].path, root);
  EXPECT_EQ(entries[0].depth, 0u);
  EXPECT_EQ(entries[0].type, EntryType::directory);
  // "a" is followed at once by everything below it.
  auto pos = [&](const fs::path& p) {
    return std::find_if(entries.begin(), entries.end(), [&](const WalkEntry& e) { return e.path == p; }) -
           entries.begin();
  };
  EXPECT_EQ(pos(root / "a" / "b"), pos(root / "a") + 1);
  EXPECT_EQ(pos(root / "a" / "b" / "c.txt"), pos(root / "a") + 2);
  EXPECT_EQ(entries[pos(root / "a" / "b" / "c.txt")].depth, 3u);
  EXPECT_EQ(entries[pos(root / "e")].type, EntryType::symlink);
  EXPECT_EQ(entries[pos(root / "d.txt")].type, EntryType::file);

  // A file as the start is yielded alone, even when ignored or hidden.
  write_file(root / ".ignore", ".secret\n");
  write_file(root / ".secret");
  std::vector<fs::path> single;
  ASSERT_TRUE(walk(root / ".secret", {}, [&](const WalkEntry& e) {
    single.push_back(e.path);
    return true;
  }));
  EXPECT_EQ(single, std::vector<fs::path>{root / ".secret"});
}

TEST_F(Walker, StopsWhenTheVisitorSaysSo) {
  for (int i = 0; i < 20; ++i) write_file(tmp_ / "many" / std::to_string(i));
  int seen = 0;
  EXPECT_TRUE(walk(tmp_ / "many", {}, [&](const WalkEntry&) { return ++seen < 5; }));
  EXPECT_EQ(seen, 5);
}

TEST_F(Walker, FaultsAboveTheStartFailButFaultsBelowDoNot) {
  write_file(tmp_ / "top" / ".ignore", "[unclosed\n*.x\n");
  write_file(tmp_ / "top" / "a.x");
  write_file(tmp_ / "top" / "b.txt");
  // Met while descending: the good lines still apply.
  EXPECT_EQ(walked_set(tmp_ / "top"), (std::set<std::string>{"b.txt"}));

  write_file(tmp_ / "top" / "sub" / "c.txt");
  auto r = walk(tmp_ / "top" / "sub", {}, [](const WalkEntry&) { return true; });
  EXPECT_FALSE(r);
}

TEST_F(Walker, MissingStartAndUnreadableFoldersAreErrors) {
  EXPECT_FALSE(walk(tmp_ / "missing", {}, [](const WalkEntry&) { return true; }));
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  write_file(tmp_ / "locked" / "inner" / "x");
  fs::permissions(tmp_ / "locked" / "inner", fs::perms::none);
  EXPECT_FALSE(walk(tmp_ / "locked", {}, [](const WalkEntry&) { return true; }));
  fs::permissions(tmp_ / "locked" / "inner", fs::perms::owner_all);
}

TEST(GlobalGitExcludes, FollowsGitsLookup) {
  testing::TempDir home;
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* old_xdg_env = std::getenv("XDG_CONFIG_HOME");
  std::string old_xdg = old_xdg_env ? old_xdg_env : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");

  EXPECT_EQ(global_git_excludes(), home / ".config" / "git" / "ignore");
  write_file(home / ".gitconfig", "[user]\n  name = x\n[core]\n\texcludesFile = ~/my-excludes ; note\n");
  EXPECT_EQ(global_git_excludes(), home / "my-excludes");
  write_file(home / ".gitconfig", "[Core]\nexcludesfile = \"/abs/path\"\n");
  EXPECT_EQ(global_git_excludes(), fs::path("/abs/path"));

  ::setenv("HOME", old_home.c_str(), 1);
  if (old_xdg_env) ::setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1);
}

}  // namespace
}  // namespace relay::plugins::filesystem::walk
