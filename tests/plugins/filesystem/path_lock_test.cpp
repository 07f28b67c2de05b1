#include "plugins/filesystem/path_lock.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "plugins/filesystem/fs_support.hpp"

namespace relay::plugins::filesystem {
namespace {

namespace fs = std::filesystem;

TEST(PathLock, KeysNameTheFileNotThePathToIt) {
  testing::TempDir tmp;
  testing::write_file(tmp / "d" / "f", "x");
  fs::create_symlink("d/f", tmp / "link");
  fs::create_directory_symlink("d", tmp / "dlink");
  const auto real = fs::canonical(tmp / "d" / "f").native();
  EXPECT_EQ(path_lock_key(tmp / "d" / "f"), real);
  EXPECT_EQ(path_lock_key(tmp / "link"), real);
  EXPECT_EQ(path_lock_key(tmp / "dlink" / "f"), real);
  // A missing file: its nearest existing folder resolved, the missing names appended.
  EXPECT_EQ(path_lock_key(tmp / "dlink" / "new" / "g"), (fs::canonical(tmp / "d") / "new" / "g").native());
}

TEST(PathLock, OneHolderPerKeyAndEntriesGoWhenUnused) {
  EXPECT_EQ(path_lock_count(), 0u);
  std::atomic<bool> entered{false};
  std::optional<std::thread> waiter;
  {
    PathLock held("/k");
    PathLock other("/other");  // another key does not wait
    EXPECT_EQ(path_lock_count(), 2u);
    waiter.emplace([&] {
      PathLock again("/k");
      entered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load());
  }
  waiter->join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(path_lock_count(), 0u);
}

}  // namespace
}  // namespace relay::plugins::filesystem
