// The audio plugin inside the real server: a signed request plays a clip.

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "plugins/audio/clips.hpp"
#include "support/relay_server.hpp"

namespace relay::plugins::audio {
namespace {

using relay::testing::RelayServer;

TEST(AudioServe, ASignedPlayAnswersAClipIdAndStatusListsIt) {
  relay::testing::TempDir output;  // SDL writes the played samples here
  auto server =
      RelayServer::start({.env = {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", (output / "out.raw").string()}}});
  ASSERT_TRUE(server) << server.error().message();
  auto key = relay::testing::bind_new_key((*server)->home());
  ASSERT_TRUE(key) << key.error().report();

  const std::string clip = relay::testing::audio::tone("wav", 5.0);
  auto played = relay::testing::signed_once(
      **server, *key,
      {.method = "POST", .target = "/api/audio/play", .body = clip, .headers = {"Content-Type: audio/wav"}});
  ASSERT_TRUE(played) << played.error().message();
  ASSERT_EQ(played->status, 200u) << played->body;
  auto body = json::Value::parse(played->body);
  std::string id = body["clip_id"].get<std::string>();
  EXPECT_EQ(id.size(), 21u);
  EXPECT_NEAR(body["duration_secs"].get<double>(), 5.0, 1e-9);
  EXPECT_EQ(body["active_clips"], 1);

  auto status = relay::testing::signed_once(**server, *key, {.method = "GET", .target = "/api/audio/status"});
  ASSERT_TRUE(status) << status.error().message();
  ASSERT_EQ(status->status, 200u) << status->body;
  auto listed = json::Value::parse(status->body);
  EXPECT_TRUE(listed["stream_open"].get<bool>());
  ASSERT_EQ(listed["active_clips"].size(), 1u);
  EXPECT_EQ(listed["active_clips"][0]["clip_id"], id);
  EXPECT_EQ(listed["active_clips"][0]["content_type"], "audio/wav");
  EXPECT_EQ(listed["active_clips"][0]["bytes"], clip.size());
}

}  // namespace
}  // namespace relay::plugins::audio
