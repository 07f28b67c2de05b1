#include "plugins/filesystem/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "plugins/filesystem/fs_support.hpp"
#include "plugins/filesystem/path_guard.hpp"

namespace relay::plugins::filesystem {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Lookups run once by the kernel's walk and once by the walk by hand.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    set_openat2_allowed(GetParam());
    const fs::path m = tmp_ / "m";
    write_file(m / "sub" / "file.txt", "hello");
    write_file(tmp_ / "out" / "secret", "s");
    fs::create_directory_symlink("sub", m / "rel_in");
    fs::create_directory_symlink(m / "sub", m / "abs_in");     // absolute, to a place inside
    fs::create_directory_symlink("../m/sub", m / "reenter");    // out through the parent and back
    fs::create_directory_symlink("sub/..", m / "up");            // the root again
    fs::create_symlink("../sub/file.txt", m / "sub" / "updown");
    fs::create_symlink("sub/file.txt", m / "flink");
    fs::create_directory_symlink("../out", m / "out_rel");
    fs::create_directory_symlink(tmp_ / "out", m / "out_abs");
    fs::create_symlink("/nonexistent/x", m / "out_missing");
    fs::create_symlink("loop2", m / "loop1");
    fs::create_symlink("loop1", m / "loop2");
    fs::create_symlink("nowhere", m / "broken");
    // Deeper than the levels a walk by hand holds open, then all the way up again.
    fs::path deep = m;
    std::string up;
    for (int i = 0; i < 40; ++i) {
      deep /= "d";
      up += "../";
    }
    fs::create_directories(deep);
    fs::create_symlink(up + "sub/file.txt", deep / "back");
    deep_ = deep.lexically_relative(m).string() + "/back";

    auto root = Beneath::open_root(m);
    ASSERT_TRUE(root) << root.error().message();
    root_.emplace(*root);
  }
  void TearDown() override { set_openat2_allowed(std::getenv("QUORVANE_RELAY_TEST_NO_OPENAT2") == nullptr); }

  static struct stat stat_of(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st;
  }
  static std::string read_all(int fd) {
    std::string out(64, '\0');
    ssize_t n = ::read(fd, out.data(), out.size());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

  testing::TempDir tmp_;
  std::optional<Beneath> root_;
  std::string deep_;
};

TEST_P(BeneathTest, OpensWhatStaysInsideAndRefusesWhatLeaves) {
  struct Case {
    std::string path;
    int err;  // 0: opens and reads "hello"
    std::uint16_t guard_status;
  };
  const Case cases[] = {
      {"sub/file.txt", 0, 200},
      {"rel_in/file.txt", 0, 200},
      {"abs_in/file.txt", 0, 200},
      {"reenter/file.txt", 0, 200},
      {"sub/updown", 0, 200},
      {"up/up/sub/file.txt", 0, 200},
      {"flink", 0, 200},
      {deep_, 0, 200},
      {"out_rel/secret", EXDEV, 400},
      {"out_abs/secret", EXDEV, 400},
      {"out_rel", EXDEV, 400},
      {"out_missing", EXDEV, 400},
      {"loop1", ELOOP, 404},
      {"broken", ENOENT, 404},
      {"sub/file.txt/x", ENOTDIR, 404},
  };
  FilesystemMount mount{"m", root_->path(), false, root_->shared_fd()};
  for (const auto& c : cases) {
    auto fd = root_->open(split_names(c.path), O_RDONLY);
    if (c.err == 0) {
      ASSERT_TRUE(fd) << c.path << ": " << fd.error().message();
      EXPECT_EQ(read_all(fd->get()), "hello") << c.path;
    } else {
      ASSERT_FALSE(fd) << c.path;
      EXPECT_EQ(fd.error().os_code(), c.err) << c.path << ": " << fd.error().message();
    }
    auto resolved = resolve_existing(mount, c.path, false);
    EXPECT_EQ(resolved ? 200 : resolved.error().status, c.guard_status) << c.path;
  }
}

TEST_P(BeneathTest, LocatesTheEntryWithOrWithoutItsLastLink) {
  struct stat sub {};
  ASSERT_EQ(::stat((tmp_ / "m" / "sub").c_str(), &sub), 0);
  const auto top = stat_of(root_->fd());
  struct Case {
    std::string path;
    bool follow;
    const struct stat* dir;
    std::string name;
  };
  const Case cases[] = {
      {"flink", true, &sub, "file.txt"},
      {"flink", false, &top, "flink"},
      {"rel_in/missing.txt", true, &sub, "missing.txt"},  // the entry itself may be missing
      {"up", true, &top, "."},                            // a link that ends at a directory
      {"", true, &top, "."},
  };
  for (const auto& c : cases) {
    auto at = root_->locate(split_names(c.path), c.follow);
    ASSERT_TRUE(at) << c.path << ": " << at.error().message();
    EXPECT_EQ(stat_of(at->dir.get()).st_ino, c.dir->st_ino) << c.path;
    EXPECT_EQ(at->name, c.name) << c.path;
  }
  auto out = root_->locate(split_names("out_abs/new"), true);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().os_code(), EXDEV);
}

TEST_P(BeneathTest, MakesDirectoriesInsideOnly) {
  ASSERT_TRUE(root_->make_dirs(split_names("rel_in/a/b")));
  EXPECT_TRUE(fs::is_directory(tmp_ / "m" / "sub" / "a" / "b"));
  ASSERT_TRUE(root_->make_dirs(split_names("rel_in/a/b")));  // existing ones are fine

  auto out = root_->make_dirs(split_names("out_rel/new"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().os_code(), EXDEV);
  // A broken link is not made through: its destination stays missing.
  auto broken = root_->make_dirs(split_names("broken/x"));
  ASSERT_FALSE(broken);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_ / "m" / "nowhere")));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_ / "out"), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(Walks, BeneathTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Kernel" : "ByHand"; });

}  // namespace
}  // namespace relay::plugins::filesystem
