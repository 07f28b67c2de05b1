#include "server/tls_config.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace relay::server {
namespace {

using relay::testing::slurp;

class TlsConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    for (std::string name : {"a", "b"}) {
      std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
                        (dir() / (name + ".key")).string() + " -out " + (dir() / (name + ".crt")).string() +
                        " >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string ec = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                     "/CN=localhost -keyout " + (dir() / "ec.key").string() + " -out " +
                     (dir() / "ec.crt").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(ec.c_str()), 0);
    std::ofstream(dir() / "both.pem") << slurp(dir() / "a.crt") << "junk between\n" << slurp(dir() / "a.key");
  }
  static void TearDownTestSuite() { delete dir_; }
  static const std::filesystem::path& dir() { return dir_->path(); }
  static testing::TempDir* dir_;
};
testing::TempDir* TlsConfigTest::dir_ = nullptr;

TEST_F(TlsConfigTest, AcceptsMatchingChainAndKey) {
  EXPECT_TRUE(load_tls_config(dir() / "a.crt", dir() / "a.key"));
  EXPECT_TRUE(load_tls_config(dir() / "ec.crt", dir() / "ec.key"));
  EXPECT_TRUE(load_tls_config(dir() / "both.pem", dir() / "both.pem"));
}

TEST_F(TlsConfigTest, RefusalsNameTheFile) {
  auto q = [](const std::filesystem::path& p) { return "\"" + p.string() + "\""; };
  struct Case {
    std::filesystem::path cert, key;
    std::string message;
  };
  const Case cases[] = {
      {dir() / "missing.crt", dir() / "a.key", "Failed to open certificate file: " + q(dir() / "missing.crt")},
      {dir() / "a.key", dir() / "a.key", "No certificates found in file: " + q(dir() / "a.key")},
      {dir() / "a.crt", dir() / "missing.key", "Failed to open key file: " + q(dir() / "missing.key")},
      {dir() / "a.crt", dir() / "b.crt", "No private key found in file: " + q(dir() / "b.crt")},
      {dir() / "a.crt", dir() / "b.key", "Failed to build TLS configuration - cert/key mismatch?"},
  };
  for (const auto& c : cases) {
    auto r = load_tls_config(c.cert, c.key);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  std::ofstream(dir() / "cut.pem") << "-----BEGIN CERTIFICATE-----\nMIIB\n";
  auto cut = load_tls_config(dir() / "cut.pem", dir() / "a.key");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "Failed to parse certificate file: " + q(dir() / "cut.pem"));
}

TEST_F(TlsConfigTest, TheKeyFileIsReadOnlyUpToItsFirstKey) {
  auto q = [](const std::filesystem::path& p) { return "\"" + p.string() + "\""; };
  const std::string broken = "-----BEGIN OTHER-----\n%%%%\n-----END OTHER-----\n";
  std::ofstream(dir() / "key-then-junk.pem") << slurp(dir() / "a.key") << broken << "-----BEGIN CUT";
  EXPECT_TRUE(load_tls_config(dir() / "a.crt", dir() / "key-then-junk.pem"));
  std::ofstream(dir() / "junk-then-key.pem") << broken << slurp(dir() / "a.key");
  auto before = load_tls_config(dir() / "a.crt", dir() / "junk-then-key.pem");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "Failed to parse key file: " + q(dir() / "junk-then-key.pem"));
}

}  // namespace
}  // namespace relay::server
