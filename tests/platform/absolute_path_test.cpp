#include "platform/absolute_path.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace relay::platform {
namespace {

namespace fs = std::filesystem;

// Runs in a temporary current directory that holds a link to elsewhere.
class AbsolutePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = fs::current_path();
    fs::create_directories(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "link");
    fs::current_path(dir_.path());
    cwd_ = fs::current_path().string();
  }
  void TearDown() override { fs::current_path(before_); }

  fs::path before_;
  testing::TempDir dir_;
  std::string cwd_;
};

TEST_F(AbsolutePathTest, JoinsAndTidiesWithoutTouchingTheFileSystem) {
  struct Case {
    std::string typed;
    std::string absolute;  // "~" stands for the current directory
  };
  const Case cases[] = {
      {".", "~"},
      {"./", "~"},
      {"docs", "~/docs"},
      {"docs/", "~/docs"},
      {"./a//b/./c", "~/a/b/c"},
      {"../x", "~/../x"},          // ".." is kept: no link is resolved
      {"link/..", "~/link/.."},
      {"link/file", "~/link/file"},
      {"missing/deeper", "~/missing/deeper"},
      {"/", "/"},
      {"//srv//data/.", "/srv/data"},
      {"/a/./b/../c", "/a/b/../c"},
      {" spaced ", "~/ spaced "},
  };
  for (const Case& c : cases) {
    auto got = absolute_path(c.typed);
    ASSERT_TRUE(got) << c.typed << ": " << got.error().report();
    std::string want = c.absolute.starts_with("~") ? cwd_ + c.absolute.substr(1) : c.absolute;
    EXPECT_EQ(got->string(), want) << c.typed;
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(AbsolutePathTest, RefusesAnEmptyPath) {
  auto got = absolute_path("");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "cannot make an empty path absolute");
}

TEST_F(AbsolutePathTest, ReportsACurrentDirectoryThatIsGone) {
  fs::create_directory(dir_ / "gone");
  fs::current_path(dir_ / "gone");
  fs::remove(dir_ / "gone");
  auto relative = absolute_path("x");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().chain(),
            (std::vector<std::string>{"Failed to read the current directory", "No such file or directory (os error 2)"}));
  EXPECT_EQ(absolute_path("/y").value(), "/y");  // an absolute path needs no current directory
}

}  // namespace
}  // namespace relay::platform
