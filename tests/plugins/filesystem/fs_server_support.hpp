#pragma once
// The real server with some mounts and a bound key, shared by the tests of one
// suite that talk to the filesystem plugin with signed requests.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/model.hpp"
#include "plugins/filesystem/fs_support.hpp"
#include "support/relay_server.hpp"

namespace relay::testing {

class FsServer {
 public:
  // Starts `serve` with these mounts (and these changes to its environment)
  // and binds a new key; none (and a test failure) on error.
  static std::unique_ptr<FsServer> start(std::vector<config::FilesystemMountConfig> mounts, Env env = {}) {
    auto server = RelayServer::start(ServeOptions{.config = config_with(std::move(mounts)), .env = std::move(env)});
    EXPECT_TRUE(server) << server.error().message();
    if (!server) return nullptr;
    auto creds = bind_new_key((*server)->home());
    EXPECT_TRUE(creds) << creds.error().message();
    if (!creds) return nullptr;
    return std::unique_ptr<FsServer>(new FsServer(std::move(*server), std::move(*creds)));
  }

  // A signed POST with a JSON body.
  HttpReply post(const std::string& target, const std::string& body) const {
    auto r = signed_once(*server_, creds_,
                         SignedCall{.method = "POST", .target = target, .body = body,
                                    .headers = {"Content-Type: application/json"}});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpReply{};
  }

  RelayServer& server() { return *server_; }
  const Credentials& creds() const { return creds_; }

 private:
  FsServer(std::unique_ptr<RelayServer> server, Credentials creds)
      : server_(std::move(server)), creds_(std::move(creds)) {}
  std::unique_ptr<RelayServer> server_;
  Credentials creds_;
};

// One server for every test of a suite, over a folder made once. `Suite`
// derives from FsServerSuite<Suite> and fills the folder:
//   static std::vector<config::FilesystemMountConfig> make_mounts(const std::filesystem::path& dir);
// answers the mounts the server gets.
template <class Suite>
class FsServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    fs_ = FsServer::start(Suite::make_mounts(dir_->path())).release();
    ASSERT_NE(fs_, nullptr);
  }
  static void TearDownTestSuite() {
    delete fs_;
    fs_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  static const std::filesystem::path& dir() { return dir_->path(); }
  static FsServer& fs() { return *fs_; }
  static HttpReply post(const std::string& target, const std::string& body) { return fs_->post(target, body); }

 private:
  static inline TempDir* dir_ = nullptr;
  static inline FsServer* fs_ = nullptr;
};

}  // namespace relay::testing
