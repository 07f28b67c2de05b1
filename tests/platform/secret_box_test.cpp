#include "platform/secret_box.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace relay::platform {
namespace {

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SecretBoxTest, ProtectedValuesOpenOnlyWithTheirKey) {
  testing::TempDir dir;
  const auto key = dir / "state-secret.key";
  auto sealed = protect_secret("app-key-123", key);
  ASSERT_TRUE(sealed) << sealed.error().report();
  EXPECT_TRUE(is_protected_secret(*sealed));
  EXPECT_TRUE(sealed->starts_with("qrsec1:"));
  EXPECT_EQ(sealed->find("app-key-123"), std::string::npos);
  EXPECT_NE(*protect_secret("app-key-123", key), *sealed);  // a new nonce each time
  EXPECT_EQ(unprotect_secret(*sealed, key).value(), "app-key-123");
  EXPECT_EQ(unprotect_secret(*protect_secret("", key), key).value(), "");

  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  const std::string key_bytes = read_text(key);
  ASSERT_TRUE(protect_secret("again", key));
  EXPECT_EQ(read_text(key), key_bytes);  // made once, never replaced

  std::string flipped = *sealed;
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {flipped, std::string("qrsec1:AAAA"), std::string("qrsec1:!!"), std::string("plain")})
    EXPECT_FALSE(unprotect_secret(bad, key)) << bad;

  // Another key, a missing one (never made by opening) or one of the wrong length: nothing opens.
  testing::TempDir other;
  EXPECT_FALSE(unprotect_secret(*sealed, other / "state-secret.key"));
  EXPECT_FALSE(std::filesystem::exists(other / "state-secret.key"));
  ASSERT_TRUE(protect_secret("x", other / "state-secret.key"));
  EXPECT_FALSE(unprotect_secret(*sealed, other / "state-secret.key"));
  std::ofstream(dir / "short.key") << "0123456789";
  auto short_key = protect_secret("x", dir / "short.key");
  ASSERT_FALSE(short_key);
  EXPECT_NE(short_key.error().message().find("is not a key of 32 bytes"), std::string::npos);
  EXPECT_FALSE(protect_secret("x", dir / "missing-folder" / "k"));
}

// One side of the race below, run as its own process: waits for the start,
// protects a value and leaves it in a file.
TEST(SecretBoxChild, ProtectsOneValueWhenTold) {
  const char* dir = std::getenv("RELAY_TESTS_SECRET_CHILD_DIR");
  const char* name = std::getenv("RELAY_TESTS_SECRET_CHILD_NAME");
  const char* ready = std::getenv("RELAY_TESTS_SECRET_CHILD_READY");
  const char* gate = std::getenv("RELAY_TESTS_SECRET_CHILD_GATE");
  if (!dir || !name || !ready || !gate) GTEST_SKIP() << "runs only as a child of ProcessesMakingTheKeyAtOnceShareOne";
  char c = 'r';
  ASSERT_EQ(::write(std::atoi(ready), &c, 1), 1);
  (void)::read(std::atoi(gate), &c, 1);  // returns once the parent lets every child go
  auto sealed = protect_secret(std::string("secret-") + name, std::filesystem::path(dir) / "state-secret.key");
  ASSERT_TRUE(sealed) << sealed.error().report();
  std::ofstream(std::filesystem::path(dir) / (std::string(name) + ".out")) << *sealed;
}

TEST(SecretBoxTest, ProcessesMakingTheKeyAtOnceShareOne) {
  for (int round = 0; round < 5; ++round) {
    testing::TempDir dir;
    int gate[2], ready[2];
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(ready), 0);
    std::vector<pid_t> children;
    for (std::string name : {"a", "b", "c"}) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        ::close(ready[0]);
        const int log = ::open((dir / (name + ".log")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) ::dup2(log, STDOUT_FILENO);  // the child's report, kept for a failure message
        ::setenv("RELAY_TESTS_SECRET_CHILD_DIR", dir.path().c_str(), 1);
        ::setenv("RELAY_TESTS_SECRET_CHILD_NAME", name.c_str(), 1);
        ::setenv("RELAY_TESTS_SECRET_CHILD_READY", std::to_string(ready[1]).c_str(), 1);
        ::setenv("RELAY_TESTS_SECRET_CHILD_GATE", std::to_string(gate[0]).c_str(), 1);
        ::execl("/proc/self/exe", "relay_tests", "--gtest_filter=SecretBoxChild.ProtectsOneValueWhenTold",
                static_cast<char*>(nullptr));
        ::_exit(127);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(ready[1]);
    // Every child is at the gate (or gone) before any may make the key.
    char c;
    for (std::size_t n = 0; n < children.size() && ::read(ready[0], &c, 1) == 1; ++n) {
    }
    ::close(ready[0]);
    ::close(gate[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (std::string name : {"a", "b", "c"}) std::filesystem::remove(dir / (name + ".log"));
    for (std::string name : {"a", "b", "c"}) {
      const std::string sealed = read_text(dir / (name + ".out"));
      auto plain = unprotect_secret(sealed, dir / "state-secret.key");
      ASSERT_TRUE(plain) << "round " << round << " " << name << ": " << plain.error().report();
      EXPECT_EQ(*plain, "secret-" + name);
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 4u) << "temporary files were left behind";
  }
}

}  // namespace
}  // namespace relay::platform
