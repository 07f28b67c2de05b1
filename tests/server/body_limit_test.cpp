#include "server/body_limit.hpp"

#include <gtest/gtest.h>

#include "state/shared_state.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace relay::server {
namespace {

class SizedPlugin : public plugins::Plugin {
 public:
  SizedPlugin(std::string tag, std::uint64_t limit) : tag_(std::move(tag)), limit_(limit) {}
  boost::asio::awaitable<Status> init(std::shared_ptr<state::SharedState>) override { co_return Status{}; }
  std::string_view tag() const override { return tag_; }
  std::string_view name() const override { return tag_; }
  http::Router routes(std::shared_ptr<state::SharedState>) const override { return {}; }
  std::uint64_t max_request_body_bytes() const override { return limit_; }

 private:
  std::string tag_;
  std::uint64_t limit_;
};

std::shared_ptr<state::SharedState> state_with(state::PluginList plugins, const testing::TempDir& dir) {
  auto store = testing::run_sync(auth::KeyStore::open(dir / "state.db"));
  if (!store) throw std::runtime_error(store.error().report());
  return state::SharedState::from_parts(config::Config{}, std::move(plugins), std::move(*store));
}

TEST(BodyLimitForPath, BuiltPluginsOwnEveryPathBelowTheirTag) {
  testing::TempDir dir;
  state::PluginList plugins;
  plugins.push_back(std::make_unique<SizedPlugin>("audio", 16842752));
  plugins.push_back(std::make_unique<SizedPlugin>("hue", 1048576));
  auto state = state_with(std::move(plugins), dir);
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"/api/audio/play", 16842752}, {"/api/audio", 16842752},     {"/api/audio/", 16842752},
      {"/api/audio/a/b", 16842752},  {"/api/AUDIO/play", 1048576}, {"/api/audiox", 1048576},
      {"/api/", 1048576},            {"/api", 1048576},            {"/health", 1048576},
      {"/api/events/sink", 1048576}, {"/api/status", 1048576},     {"", 1048576},
      {"/x/api/audio", 1048576},     {"//api/audio", 1048576},     {"/api//audio", 1048576},
  };
  for (const auto& [path, limit] : cases) EXPECT_EQ(body_limit_for_path(*state, path), limit) << path;
}

TEST(BodyLimitForPath, DefaultWithoutPlugins) {
  testing::TempDir dir;
  auto state = state_with({}, dir);
  EXPECT_EQ(body_limit_for_path(*state, "/api/audio/play"), 1048576u);
}

}  // namespace
}  // namespace relay::server
