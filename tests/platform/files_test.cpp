// Files the program writes whole: made exclusively, owner-only, under names of
// their own, never through what another process left at a name.
#include "platform/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "support/fifo_guard.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace relay::platform {
namespace {

namespace fs = std::filesystem;
using relay::testing::slurp;

struct stat lstat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

void spit(const fs::path& path, std::string_view text, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// What a process may have left at a name before the program writes there.
struct Planted {
  const char* what;
  std::function<void(const fs::path& at, const fs::path& users_file)> plant;
  fs::file_type type;  // what must still stand there afterwards
};

const std::vector<Planted>& planted_cases() {
  static const std::vector<Planted> cases = {
      {"a file a crash left",
       [](const fs::path& at, const fs::path&) { spit(at, "left\n", fs::perms::owner_read | fs::perms::owner_write); },
       fs::file_type::regular},
      {"a link to a file of the user's",
       [](const fs::path& at, const fs::path& users_file) { fs::create_symlink(users_file, at); },
       fs::file_type::symlink},
      {"a link to nothing", [](const fs::path& at, const fs::path&) { fs::create_symlink(at.string() + ".nowhere", at); },
       fs::file_type::symlink},
      {"a FIFO no one reads", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       fs::file_type::fifo},
  };
  return cases;
}

TEST(NewFileTest, RefusesWhateverStandsAtItsNameWithoutOpeningIt) {
  testing::TempDir dir;
  const fs::path users_file = dir / "notes.txt";
  spit(users_file, "the user's own\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read);
  int n = 0;
  for (const Planted& k : planted_cases()) {
    SCOPED_TRACE(k.what);
    const fs::path at = dir / ("planted-" + std::to_string(n++));
    k.plant(at, users_file);
    std::optional<Result<NewFile>> made;
    EXPECT_TRUE(testing::returns_without_a_reader([&] { made.emplace(NewFile::create(at)); }, at));
    ASSERT_TRUE(made);
    ASSERT_FALSE(*made);
    EXPECT_EQ(made->error().message(), "File exists (os error 17)");
    EXPECT_EQ(fs::symlink_status(at).type(), k.type);
    EXPECT_FALSE(fs::exists(at.string() + ".nowhere"));
    EXPECT_EQ(slurp(users_file), "the user's own\n");
    EXPECT_EQ(lstat_of(users_file).st_mode & 07777, 0644u);
  }
}

TEST(NewFileTest, IsOwnerOnlyWhateverTheUmaskAndCompleteOrGone) {
  testing::TempDir dir;
  for (mode_t umask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(umask);
    const fs::path path = dir / ("file-" + std::to_string(umask));
    const mode_t old = ::umask(umask);
    auto file = NewFile::create(path);
    ::umask(old);
    ASSERT_TRUE(file) << file.error().report();
    EXPECT_EQ(lstat_of(path).st_mode & 07777, 0600u);  // from the moment it exists
    ASSERT_TRUE(file->write("first "));
    ASSERT_TRUE(file->write("second\n"));
    ASSERT_TRUE(file->finish());
    EXPECT_EQ(slurp(path), "first second\n");
  }
  {
    auto dropped = NewFile::create(dir / "unfinished");
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->write("half"));
  }
  EXPECT_FALSE(fs::exists(dir / "unfinished"));
}

// Whatever stands beside the target, at the name a fixed scheme would use or
// any other, the file is replaced through a name of its own.
TEST(TempFileTest, ReplacesTheTargetThroughANameOfItsOwn) {
  testing::TempDir dir;
  const fs::path target = dir / "serve.json";
  const fs::path users_file = dir / "notes.txt";
  spit(users_file, "the user's own\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read);
  spit(target, "before\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const auto& cases = planted_cases();
  const fs::path at[] = {dir / "serve.json.tmp", dir / "serve.json.4242.tmp", dir / "serve.json.x.tmp",
                         dir / "serve.json.fifo.tmp"};
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i].plant(at[i], users_file);
  const auto before = names_in(dir.path());

  EXPECT_NE(TempFile(target).path(), TempFile(target).path());
  EXPECT_EQ(TempFile(target).path().parent_path(), dir.path());
  bool in_time = testing::returns_without_a_reader(
      [&] { ASSERT_TRUE(replace_file_contents(target, "after\n")); }, at[3]);
  EXPECT_TRUE(in_time);
  EXPECT_EQ(slurp(target), "after\n");
  EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular);
  EXPECT_EQ(lstat_of(target).st_mode & 07777, 0600u);
  EXPECT_EQ(names_in(dir.path()), before);  // no temporary file left, nothing planted touched
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(fs::symlink_status(at[i]).type(), cases[i].type);
  EXPECT_EQ(slurp(users_file), "the user's own\n");
  EXPECT_EQ(lstat_of(users_file).st_mode & 07777, 0644u);
}

TEST(TempFileTest, AFailureLeavesTheTargetAndNoTemporaryFile) {
  testing::TempDir dir;
  // A folder where the target should be: the rename fails.
  fs::create_directories(dir / "busy" / "inside");
  auto renamed = replace_file_contents(dir / "busy", "x");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"busy"});

  // A target whose name leaves no room for a temporary name beside it.
  const fs::path long_named = dir / (std::string(245, 'n') + ".json");
  spit(long_named, "kept\n", fs::perms::owner_read | fs::perms::owner_write);
  auto written = replace_file_contents(long_named, "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "File name too long (os error 36)");
  EXPECT_EQ(slurp(long_named), "kept\n");
  EXPECT_EQ(names_in(dir.path()).size(), 2u);

  // Linked into place only where nothing stands yet.
  TempFile first(dir / "key");
  ASSERT_TRUE(first.write("first"));
  EXPECT_EQ(first.link_as_target(), true);
  TempFile second(dir / "key");
  ASSERT_TRUE(second.write("second"));
  EXPECT_EQ(second.link_as_target(), false);
  EXPECT_EQ(slurp(dir / "key"), "first");
  EXPECT_EQ(names_in(dir.path()).size(), 3u);
}

}  // namespace
}  // namespace relay::platform
