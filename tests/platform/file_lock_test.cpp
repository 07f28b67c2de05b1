#include "platform/file_lock.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace relay::platform {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, ExcludesOthersUntilReleased) {
  testing::TempDir dir;
  auto path = dir / "config.json.lock";
  {
    auto held = FileLock::acquire(path, 0ms);
    ASSERT_TRUE(held) << held.error().report();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second holder in the same process is kept out like another process.
    auto refused = FileLock::acquire(path, 100ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Resource temporarily unavailable (os error 11)");
  }
  EXPECT_TRUE(std::filesystem::exists(path));  // never removed
  EXPECT_TRUE(FileLock::acquire(path, 0ms));
}

TEST(FileLock, AWaiterGetsTheLockOnceItIsReleased) {
  testing::TempDir dir;
  auto path = dir / "config.json.lock";
  auto held = FileLock::acquire(path, 0ms);
  ASSERT_TRUE(held);
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = FileLock::acquire(path, 30s).has_value(); });
  std::this_thread::sleep_for(50ms);  // let it wait a little; the outcome does not depend on it
  EXPECT_FALSE(got);
  { FileLock released = std::move(*held); }
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(FileLock, ReportsAFileThatCannotBeOpened) {
  testing::TempDir dir;
  auto refused = FileLock::acquire(dir / "no-such-folder" / "x.lock", 0ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace relay::platform
