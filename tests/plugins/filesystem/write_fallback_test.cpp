// Replacing a file where the system refuses part of the replacement: the
// refusals are produced for real, by running the write in a child process
// with fewer privileges than the test's root.
#include <grp.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "plugins/filesystem/fs_support.hpp"
#include "plugins/filesystem/write_ops.hpp"

namespace relay::plugins::filesystem {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOther = 65533;

// Runs `work` in a forked child after `drop` lowered its privileges; the
// child's exit status (0 when both succeeded), or -1 when it did not end
// within 30 seconds (it is then killed).
int in_child(const std::function<bool()>& drop, const std::function<bool()>& work) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(!drop() ? 2 : work() ? 0 : 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool become_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

// Root still, but no longer allowed to act on other users' entries of a
// sticky directory.
bool drop_fowner() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_FOWNER);
  data[0].permitted &= ~(1u << CAP_FOWNER);
  return ::syscall(SYS_capset, &header, data) == 0;
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(FsWriteFallbacks, RefusedReplacementsWriteInPlaceAndKeepTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
  struct Case {
    std::string label;
    mode_t dir_mode;  // of the folder holding the file
    uid_t dir_owner;
    uid_t file_owner;
    mode_t file_mode;
    std::function<bool()> drop;
  };
  const Case cases[] = {
      // The new file cannot be given root's ownership by an ordinary user.
      {"owner cannot be kept", 0777, 0, 0, 0666, become_nobody},
      // Another user's file in another user's sticky folder cannot be renamed over.
      {"rename refused in a sticky folder", 01777, kOther, kNobody, 0644, drop_fowner},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    fs::permissions(tmp.path(), fs::perms(0755));
    const fs::path dir = tmp / "docs" / "shared", file = dir / "a.txt";
    write_file(file, "old");
    ASSERT_EQ(::chmod((tmp / "docs").c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.dir_owner, c.dir_owner), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
    ASSERT_EQ(::chown(file.c_str(), c.file_owner, c.file_owner), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    const auto before = stat_of(file);
    const auto config = testing::config_with({{"docs", tmp / "docs", false}});

    const int status = in_child(c.drop, [&] {
      auto done = write_operation(config, "docs", {"shared/a.txt", "new content", std::nullopt, true, false});
      if (!done) std::fprintf(stderr, "%s: %s\n", c.label.c_str(), done.error().message.c_str());
      return done.has_value();
    });
    EXPECT_EQ(status, 0) << c.label;
    EXPECT_EQ(platform::read_file(file).value_or("<missing>"), "new content") << c.label;
    const auto after = stat_of(file);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.label;  // written in place
    EXPECT_EQ(after.st_uid, c.file_owner) << c.label;
    EXPECT_EQ(after.st_gid, c.file_owner) << c.label;
    EXPECT_EQ(after.st_mode & 07777, c.file_mode) << c.label;
    EXPECT_EQ(names_in(dir), std::set<std::string>{"a.txt"}) << c.label;  // no temporary file left
  }
}

}  // namespace
}  // namespace relay::plugins::filesystem
