#include "plugins/opencode_acp/mod.hpp"

#include <gtest/gtest.h>

#include "auth/key_store.hpp"
#include "cli/serve.hpp"
#include "state/shared_state.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace relay::plugins::opencode_acp {
namespace {

namespace fs = std::filesystem;

class AcpPluginTest : public ::testing::Test {
 protected:
  std::shared_ptr<state::SharedState> state_with(std::vector<config::FilesystemMountConfig> mounts,
                                                 std::uint64_t max_sessions = 32) {
    config::Config c;
    c.filesystem.mounts = std::move(mounts);
    c.opencode_acp.max_sessions = max_sessions;
    auto store = testing::run_sync(auth::KeyStore::open(tmp_ / ("state" + std::to_string(++dbs_) + ".db")));
    if (!store) throw std::runtime_error(store.error().message());
    return state::SharedState::from_parts(std::move(c), {}, std::move(*store));
  }

  http::Response call(const OpenCodeAcpPlugin& plugin, std::string method, std::string target, std::string body = {}) {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    if (!body.empty()) {
      req.headers.add("content-type", "application/json");
      req.set_body(std::move(body));
    }
    return testing::run_sync(plugin.routes(nullptr).build()(std::move(req)));
  }

  testing::TempDir tmp_;
  int dbs_ = 0;
};

TEST_F(AcpPluginTest, InitRefusesNoSessionsAndUnusableMountsAndKeepsItsFirstRegistry) {
  OpenCodeAcpPlugin plugin;
  EXPECT_EQ(plugin.tag(), "opencode_acp");
  EXPECT_EQ(plugin.name(), "Coding agent");
  EXPECT_EQ(plugin.max_request_body_bytes(), 1048576u);

  fs::create_directories(tmp_ / "work");
  auto none = testing::run_sync(plugin.init(state_with({{"work", tmp_ / "work", false}}, 0)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "opencode_acp.max_sessions must be at least 1");
  auto gone = testing::run_sync(plugin.init(state_with({{"gone", tmp_ / "gone", false}})));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "filesystem mount 'gone' path must be an existing directory");
  EXPECT_FALSE(plugin.registry());

  ASSERT_TRUE(testing::run_sync(plugin.init(state_with({{"work", tmp_ / "work", false}}, 3))));
  auto first = plugin.registry();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->max_sessions(), 3u);
  ASSERT_TRUE(testing::run_sync(plugin.init(state_with({{"work", tmp_ / "work", false}}, 5))));
  EXPECT_EQ(plugin.registry(), first);
  EXPECT_EQ(call(plugin, "POST", "/sessions", R"({"cwd":{"mount":"work","path":"nowhere"}})").body,
            R"({"error":{"code":"path_not_found","message":"path not found in mount 'work'"}})");
}

TEST_F(AcpPluginTest, ServeBuildsItWithAMountInKindOrder) {
  config::Config c;
  c.filesystem.mounts = {{"work", tmp_.path(), false}};
  c.filesystem.enabled = false;  // the mount list decides, not the file routes
  c.shell.enabled = true;
  std::vector<std::string> tags;
  for (const auto& p : cli::serve::plugins_for_config(c)) tags.emplace_back(p->tag());
  EXPECT_EQ(tags, (std::vector<std::string>{"audio", "hue", "opencode_acp", "shell"}));
  c.opencode_acp.enabled = false;
  tags.clear();
  for (const auto& p : cli::serve::plugins_for_config(c)) tags.emplace_back(p->tag());
  EXPECT_EQ(tags, (std::vector<std::string>{"audio", "hue", "shell"}));
  c.opencode_acp.enabled = true;
  c.filesystem.mounts.clear();
  tags.clear();
  for (const auto& p : cli::serve::plugins_for_config(c)) tags.emplace_back(p->tag());
  EXPECT_EQ(tags, (std::vector<std::string>{"audio", "hue"}));
}

}  // namespace
}  // namespace relay::plugins::opencode_acp
