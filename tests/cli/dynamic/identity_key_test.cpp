// The new identity key: a private temporary file until it is moved into place.
#include "cli/dynamic/identity_key.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <fstream>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace relay::cli::dynamic {
namespace {

using relay::testing::slurp;

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The public key (base64) of the seed a key file holds.
std::string public_key_of_file(const std::filesystem::path& path) {
  std::string text = slurp(path);
  EXPECT_EQ(text.size(), 45u);
  EXPECT_EQ(text.back(), '\n');
  auto seed = util::base64_decode(text.substr(0, 44));
  EXPECT_TRUE(seed && seed->size() == 32);
  if (!seed || seed->size() != 32) return {};
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  EXPECT_GE(sodium_init(), 0);
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed->data());
  return util::base64_encode(pk);
}

std::size_t entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(IdentityKey, StaysInAPrivateTemporaryFileUntilInstalled) {
  testing::TempDir dir;
  std::ofstream(dir / "dynamic-relay-ed25519.key") << "earlier key\n";
  auto key = create_identity_keypair(dir.path());
  ASSERT_TRUE(key) << key.error().report();

  EXPECT_EQ(key->path(), dir / "dynamic-relay-ed25519.key");
  EXPECT_EQ(key->pending_path().parent_path(), dir.path());
  EXPECT_NE(key->pending_path(), key->path());
  EXPECT_EQ(slurp(key->path()), "earlier key\n");
  EXPECT_EQ(mode_of(key->pending_path()), 0600u);
  EXPECT_EQ(key->public_key().size(), 44u);
  EXPECT_EQ(public_key_of_file(key->pending_path()), key->public_key());

  ASSERT_TRUE(key->install());
  EXPECT_FALSE(std::filesystem::exists(key->pending_path()));
  EXPECT_EQ(mode_of(key->path()), 0600u);
  EXPECT_EQ(public_key_of_file(key->path()), key->public_key());
  key = fail("dropped");  // an installed key is left where it is
  EXPECT_TRUE(std::filesystem::exists(dir / "dynamic-relay-ed25519.key"));
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(IdentityKey, DroppedBeforeInstallLeavesNothingBehind) {
  testing::TempDir dir;
  std::filesystem::path pending;
  std::string first_public;
  {
    auto key = create_identity_keypair(dir.path());
    ASSERT_TRUE(key);
    pending = key->pending_path();
    first_public = key->public_key();
    ASSERT_TRUE(std::filesystem::exists(pending));
  }
  EXPECT_FALSE(std::filesystem::exists(pending));
  EXPECT_EQ(entries(dir.path()), 0u);

  auto second = create_identity_keypair(dir.path());
  ASSERT_TRUE(second);
  EXPECT_NE(second->public_key(), first_public);
}

TEST(IdentityKey, ModeIsExactlyOwnerReadWriteWhateverTheUmask) {
  testing::TempDir dir;
  mode_t old = ::umask(0277);
  auto written = write_private_key(dir / "k", std::string(44, 'A'));
  ::umask(old);
  ASSERT_TRUE(written) << written.error().report();
  EXPECT_EQ(mode_of(dir / "k"), 0600u);
  EXPECT_EQ(slurp(dir / "k"), std::string(44, 'A') + "\n");
}

TEST(IdentityKey, WritesNeitherOverAFileNorThroughALink) {
  testing::TempDir dir;
  std::ofstream(dir / "target") << "kept\n";
  std::filesystem::create_symlink(dir / "target", dir / "link");
  std::ofstream(dir / "file") << "kept too\n";
  for (const char* name : {"link", "file"}) {
    auto written = write_private_key(dir / name, std::string(44, 'A'));
    ASSERT_FALSE(written) << name;
    EXPECT_EQ(written.error().chain(),
              (std::vector<std::string>{"failed to create private key file: " + (dir / name).string(),
                                        "File exists (os error 17)"}));
  }
  EXPECT_EQ(slurp(dir / "target"), "kept\n");
  EXPECT_EQ(slurp(dir / "file"), "kept too\n");
}

TEST(IdentityKey, AFolderThatCannotBeWrittenGivesTheCreateError) {
  testing::TempDir dir;
  auto key = create_identity_keypair(dir / "missing");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message().rfind("failed to create private key file: " + (dir / "missing").string() + "/", 0),
            0u)
      << key.error().report();
  EXPECT_EQ(key.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

TEST(IdentityKey, TheCreateErrorNamesTheKeyFileNotItsTemporaryFile) {
  testing::TempDir dir;
  auto key = create_identity_keypair(dir / "missing");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(),
            "failed to create private key file: " + (dir / "missing" / "dynamic-relay-ed25519.key").string());
}

}  // namespace
}  // namespace relay::cli::dynamic
