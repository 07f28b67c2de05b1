#include "plugins/audio/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plugins/audio/error.hpp"

namespace relay::plugins::audio {
namespace {

TEST(AudioPlayQuery, ReadsVolumeAndRefusesEverythingElse) {
  struct Case {
    std::optional<std::string_view> query;
    std::optional<float> volume;  // none: refused
    std::string_view reason = "";
  };
  const Case cases[] = {
      {std::nullopt, 1.0f},
      {"", 1.0f},
      {"volume=0", 0.0f},
      {"volume=2", 2.0f},
      {"volume=0.25", 0.25f},
      {"volume=%30.5", 0.5f},
      {"&volume=1.5&", 1.5f},
      {"volume=%2B1e-1", 0.1f},
      {"volume=+1", std::nullopt, "invalid float literal"},  // '+' is a space
      {"volume=.5", 0.5f},
      {"volume=2.01", 2.01f},
      {"volume=-1", -1.0f},
      {"volume=loud", std::nullopt, "invalid float literal"},
      {"volume=", std::nullopt, "invalid float literal"},
      {"volume=1.0x", std::nullopt, "invalid float literal"},
      {"volume=nan(1)", std::nullopt, "invalid float literal"},
      {"volume=1&volume=1", std::nullopt, "duplicate field `volume`"},
      {"gain=1", std::nullopt, "unknown field `gain`, expected `volume`"},
      {"volume=1&x", std::nullopt, "unknown field `x`, expected `volume`"},
  };
  for (const auto& c : cases) {
    auto parsed = types::PlayQuery::parse(c.query);
    SCOPED_TRACE(std::string(c.query.value_or("<none>")));
    if (c.volume) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(parsed->volume, *c.volume);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.reason);
    }
  }
  EXPECT_TRUE(std::isnan(types::PlayQuery::parse("volume=NaN")->volume));
  EXPECT_TRUE(std::isinf(types::PlayQuery::parse("volume=1e99")->volume));
  EXPECT_EQ(types::PlayQuery::parse("volume=-inf")->volume, -std::numeric_limits<float>::infinity());
}

TEST(AudioTypes, AnswersWriteEveryMemberInOrderAndNonFiniteAsNull) {
  types::AudioStatusResponse status{
      true, {{"a", "audio/wav", 10, 0.5, 1.25}, {"b", "", 3, std::numeric_limits<double>::quiet_NaN(), std::nullopt}}};
  EXPECT_EQ(status.to_json().dump(),
            R"({"stream_open":true,"active_clips":[{"clip_id":"a","content_type":"audio/wav","bytes":10,)"
            R"("elapsed_secs":0.5,"duration_secs":1.25},{"clip_id":"b","content_type":"","bytes":3,)"
            R"("elapsed_secs":null,"duration_secs":null}]})");
  types::PlayClipResponse play{"id", std::numeric_limits<double>::infinity(), 2};
  EXPECT_EQ(play.to_json().dump(), R"({"clip_id":"id","duration_secs":null,"active_clips":2})");
  EXPECT_EQ((types::StopClipResponse{3, 0}).to_json().dump(), R"({"stopped":3,"active_clips":0})");
}

TEST(AudioTypes, StopRequestTakesOnlyAnOptionalClipId) {
  EXPECT_EQ(json::from_text<types::StopClipRequest>("{}")->clip_id, std::nullopt);
  EXPECT_EQ(json::from_text<types::StopClipRequest>(R"({"clip_id":null})")->clip_id, std::nullopt);
  EXPECT_EQ(json::from_text<types::StopClipRequest>(R"({"clip_id":"x"})")->clip_id, "x");
  auto refused = json::from_text<types::StopClipRequest>(R"({"clip":"x"})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("unknown field `clip`"), std::string::npos) << refused.error().message();
}

TEST(AudioError, StatusesAndMessages) {
  using namespace error;
  struct Case {
    AudioError error;
    unsigned status;
    std::string_view message;
  };
  const Case cases[] = {
      {EmptyBody{}, 400, "audio clip body is empty"},
      {TooLarge{65537, 65536}, 413, "audio clip is 65537 bytes; the maximum is 65536 bytes"},
      {Undecodable{"Invalid data"}, 400,
       "could not decode audio clip: Invalid data; supported formats are mp3, wav, flac, ogg/vorbis, m4a/aac"},
      {TooLong{301.04}, 413, "audio clip is 301.0s; the maximum is 300s"},
      {TooLong{300.5}, 413, "audio clip is 300.5s; the maximum is 300s"},
      {TooManyClips{8, 8}, 429, "8 clips are already playing; the maximum is 8"},
      {NoDevice{"no driver"}, 503, "no audio output device available: no driver"},
      {VolumeOutOfRange{}, 400, "volume must be between 0.0 and 2.0"},
      {EngineStopped{}, 500, "the audio engine is not running"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.status(), c.status) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
    auto res = c.error.into_response();
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(json::Value::parse(res.body), json::Value({{"error", c.message}}));
  }
  EXPECT_EQ(AudioError(NoDevice{"x \"y\""}).debug(), R"(NoDevice("x \"y\""))");
  EXPECT_EQ(AudioError(EngineStopped{}).debug(), "EngineStopped");
}

}  // namespace
}  // namespace relay::plugins::audio
