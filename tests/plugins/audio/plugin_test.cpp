#include "plugins/audio/plugin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "auth/key_store.hpp"
#include "cli/serve.hpp"
#include "plugins/audio/clips.hpp"
#include "state/shared_state.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "util/random.hpp"

namespace relay::plugins::audio {
namespace {

using json::Value;

struct Answer {
  unsigned status = 0;
  std::string body;
  Value json() const { return Value::parse(body); }
  std::string error() const { return json().at("error").get<std::string>(); }
};

// The plugin's routes over a state with the given audio settings, called in-process.
class Api {
 public:
  explicit Api(config::AudioConfig audio = {}) : plugin_(audio) {
    auto keys = testing::run_sync(auth::KeyStore::open(dir_ / "state.db"));
    if (!keys) throw std::runtime_error(keys.error().message());
    config::Config config = config::Config::defaults();
    config.audio = audio;
    state_ = state::SharedState::from_parts(std::move(config), {}, std::move(*keys));
    auto ok = testing::run_sync(plugin_.init(state_));
    if (!ok) throw std::runtime_error(ok.error().message());
    handler_ = plugin_.routes(state_).build();
  }

  Answer call(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
              std::optional<std::string> content_type = std::nullopt) {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    if (content_type) req.headers.add("Content-Type", *content_type);
    if (body) req.set_body(std::move(*body));
    http::Response res = testing::run_sync(handler_(std::move(req)));
    return Answer{res.status, res.body};
  }
  Answer call(http::Request req) {
    http::Response res = testing::run_sync(handler_(std::move(req)));
    return Answer{res.status, res.body};
  }

  Answer play(std::string clip, std::string query = "") { return call("POST", "/play" + query, std::move(clip)); }
  Answer stop(std::string body) { return call("POST", "/stop", std::move(body), "application/json"); }
  Value status() {
    Answer a = call("GET", "/status");
    EXPECT_EQ(a.status, 200u) << a.body;
    return a.json();
  }

  // Waits (at most 10 s) until nothing plays and the output is closed.
  bool wait_until_idle() {
    for (int i = 0; i < 200; ++i) {
      Value s = status();
      if (s["active_clips"].empty() && !s["stream_open"].get<bool>()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  const AudioPlugin& plugin() const { return plugin_; }

 private:
  relay::testing::TempDir dir_;
  AudioPlugin plugin_;
  std::shared_ptr<state::SharedState> state_;
  http::Handler handler_;
};

bool is_clip_id(const std::string& id) {
  return id.size() == 21 && id.find_first_not_of(util::kIdAlphabet) == std::string::npos;
}

std::vector<float> read_samples(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

float peak(const std::vector<float>& samples) {
  float p = 0;
  for (float s : samples) p = std::max(p, std::fabs(s));
  return p;
}

class AudioPluginTest : public ::testing::Test {
 protected:
  void SetUp() override { output_ = relay::testing::audio::use_disk_output(); }
  std::filesystem::path output_;
};

TEST_F(AudioPluginTest, PlayingAWavAnswersItsIdAndDurationAndStatusListsIt) {
  Api api;
  EXPECT_EQ(api.status(), Value::parse(R"({"stream_open":false,"active_clips":[]})"));
  std::string clip = relay::testing::audio::tone("wav", 5.0);
  Answer played = api.call("POST", "/play", clip, "audio/wav");
  ASSERT_EQ(played.status, 200u) << played.body;
  Value body = played.json();
  std::string id = body["clip_id"].get<std::string>();
  EXPECT_TRUE(is_clip_id(id)) << id;
  EXPECT_NEAR(body["duration_secs"].get<double>(), 5.0, 1e-9);
  EXPECT_EQ(body["active_clips"], 1);
  EXPECT_EQ(
      std::vector<std::string>({"clip_id", "duration_secs", "active_clips"}),
      (std::vector<std::string>{body.begin().key(), std::next(body.begin()).key(), std::next(body.begin(), 2).key()}));

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Value status = api.status();
  EXPECT_TRUE(status["stream_open"].get<bool>());
  ASSERT_EQ(status["active_clips"].size(), 1u);
  Value listed = status["active_clips"][0];
  EXPECT_EQ(listed["clip_id"], id);
  EXPECT_EQ(listed["content_type"], "audio/wav");
  EXPECT_EQ(listed["bytes"], clip.size());
  EXPECT_GT(listed["elapsed_secs"].get<double>(), 0.0);
  EXPECT_LT(listed["elapsed_secs"].get<double>(), 5.0);
  EXPECT_NEAR(listed["duration_secs"].get<double>(), 5.0, 1e-9);
}

TEST_F(AudioPluginTest, EveryFormatPlays) {
  Api api;
  struct Case {
    std::string_view format;
    bool declares_duration;
  };
  const Case cases[] = {{"wav", true}, {"mp3", true}, {"flac", true}, {"ogg", true}, {"m4a", true}, {"aac", false}};
  for (const auto& c : cases) {
    Answer played = api.play(relay::testing::audio::tone(c.format, 5.0));
    ASSERT_EQ(played.status, 200u) << c.format << ": " << played.body;
    Value duration = played.json()["duration_secs"];
    EXPECT_EQ(duration.is_number(), c.declares_duration) << c.format;
    if (c.declares_duration) {
      EXPECT_NEAR(duration.get<double>(), 5.0, 0.06) << c.format;
    }
  }
  EXPECT_EQ(api.status()["active_clips"].size(), std::size(cases));
  EXPECT_EQ(api.stop("{}").json(), Value::parse(R"({"stopped":6,"active_clips":0})"));
}

TEST_F(AudioPluginTest, ContentTypeIsRecordedAsSent) {
  Api api;
  const std::string clip = relay::testing::audio::tone("ogg", 5.0);
  api.call("POST", "/play", clip);
  api.call("POST", "/play", clip, "");
  api.call("POST", "/play", clip, "audio/ogg; codecs=vorbis");
  api.call("POST", "/play", clip, std::string("audio/\x01ogg"));
  Value clips = api.status()["active_clips"];
  ASSERT_EQ(clips.size(), 4u);
  EXPECT_EQ(clips[0]["content_type"], "application/octet-stream");
  EXPECT_EQ(clips[1]["content_type"], "");
  EXPECT_EQ(clips[2]["content_type"], "audio/ogg; codecs=vorbis");
  EXPECT_EQ(clips[3]["content_type"], "application/octet-stream");
  std::string first = clips[0]["clip_id"], second = clips[1]["clip_id"];
  EXPECT_NE(first, second);
}

TEST_F(AudioPluginTest, StopsOneClipOrAll) {
  Api api;
  const std::string clip = relay::testing::audio::tone("wav", 5.0);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(api.play(clip).json()["clip_id"]);

  EXPECT_EQ(api.stop(R"({"clip_id":")" + ids[1] + R"("})").json(), Value::parse(R"({"stopped":1,"active_clips":2})"));
  Value clips = api.status()["active_clips"];
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0]["clip_id"], ids[0]);  // the others keep their order
  EXPECT_EQ(clips[1]["clip_id"], ids[2]);
  // An identifier that plays no more, or never did, stops nothing.
  EXPECT_EQ(api.stop(R"({"clip_id":")" + ids[1] + R"("})").json(), Value::parse(R"({"stopped":0,"active_clips":2})"));
  EXPECT_EQ(api.stop(R"({"clip_id":"nope"})").json(), Value::parse(R"({"stopped":0,"active_clips":2})"));

  EXPECT_EQ(api.stop(R"({"clip_id":null})").json(), Value::parse(R"({"stopped":2,"active_clips":0})"));
  // The output closes at once with the last clip.
  EXPECT_EQ(api.status(), Value::parse(R"({"stream_open":false,"active_clips":[]})"));
  EXPECT_EQ(api.stop("{}").json(), Value::parse(R"({"stopped":0,"active_clips":0})"));
}

TEST_F(AudioPluginTest, StopRefusesBodiesThatAreNotItsRecord) {
  Api api;
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
  };
  const Case cases[] = {{std::nullopt, "{}"},
                        {"application/json", ""},
                        {"application/json", R"({"clip_id":5})"},
                        {"application/json", R"({"all":true})"}};
  for (const auto& c : cases) {
    Answer a = api.call("POST", "/stop", c.body, c.content_type);
    EXPECT_EQ(a.status, 400u) << c.body;
    Value body = a.json();
    EXPECT_EQ(body.size(), 1u) << a.body;  // "error" only, no "details"
    EXPECT_FALSE(body["error"].get<std::string>().empty());
  }
  EXPECT_EQ(api.call("POST", "/stop", "{}").error(), "Expected request with `Content-Type: application/json`");
}

TEST_F(AudioPluginTest, AFinishedClipLeavesAndMakesRoomForTheNext) {
  Api api({.enabled = true, .max_clip_bytes = 16777216, .max_concurrent_clips = 1});
  const std::string clip = relay::testing::audio::tone("flac", 1.0);
  ASSERT_EQ(api.play(clip).status, 200u);
  Answer refused = api.play(clip);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.error(), "1 clips are already playing; the maximum is 1");
  ASSERT_TRUE(api.wait_until_idle());
  EXPECT_EQ(api.play(clip).status, 200u);
}

TEST_F(AudioPluginTest, ANinthClipIsRefusedWhileEightPlay) {
  Api api;
  const std::string clip = relay::testing::audio::tone("mp3", 10.0);
  for (int i = 1; i <= 8; ++i) {
    Answer a = api.play(clip);
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(a.json()["active_clips"], i);
  }
  Answer ninth = api.play(clip);
  EXPECT_EQ(ninth.status, 429u);
  EXPECT_EQ(ninth.error(), "8 clips are already playing; the maximum is 8");
  EXPECT_EQ(api.status()["active_clips"].size(), 8u);  // the refusal changed nothing
}

TEST_F(AudioPluginTest, ChecksVolumeThenBodyThenSize) {
  Api api({.enabled = true, .max_clip_bytes = 65536, .max_concurrent_clips = 8});
  EXPECT_EQ(api.plugin().max_request_body_bytes(), 131072u);
  const std::string wav = relay::testing::audio::tone("wav", 0.3);  // under 64 KiB
  ASSERT_LE(wav.size(), 65536u);
  struct Case {
    std::string query;
    std::string body;
    unsigned status;
    std::string error;  // empty: not an error answer
  };
  const std::string volume = "volume must be between 0.0 and 2.0";
  const Case cases[] = {
      {"", wav, 200, ""},
      {"?volume=0", wav, 200, ""},
      {"?volume=2", wav, 200, ""},
      {"?volume=2.01", wav, 400, volume},
      {"?volume=-1", wav, 400, volume},
      {"?volume=NaN", wav, 400, volume},
      {"?volume=inf", wav, 400, volume},
      {"?volume=3", "", 400, volume},
      {"", "", 400, "audio clip body is empty"},
      {"", std::string(65537, 'x'), 413, "audio clip is 65537 bytes; the maximum is 65536 bytes"},
  };
  for (const auto& c : cases) {
    Answer a = api.play(c.body, c.query);
    EXPECT_EQ(a.status, c.status) << c.query << " " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.error(), c.error) << c.query;
    }
  }
  // A body of exactly the limit passes the size check and reaches the decoder.
  Answer at_limit = api.play(std::string(65536, 'x'));
  EXPECT_EQ(at_limit.status, 400u);
  EXPECT_TRUE(at_limit.error().starts_with("could not decode audio clip: ")) << at_limit.body;

  for (std::string query : {"?volume=loud", "?volume=1&volume=1", "?gain=1"}) {
    Answer a = api.play(wav, query);
    EXPECT_EQ(a.status, 400u) << query;
    EXPECT_TRUE(a.body.starts_with("Failed to deserialize query string: ")) << a.body;
  }
}

// A body still on the connection, as the server hands it over.
class PendingBody final : public http::BodySource {
 public:
  explicit PendingBody(std::string bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<Result<std::string>> read(std::uint64_t limit) override {
    if (bytes_.size() > limit) co_return fail("length limit exceeded");
    co_return bytes_;
  }

 private:
  std::string bytes_;
};

TEST_F(AudioPluginTest, ABodyPastThePluginLimitNeverReachesTheHandler) {
  Api api({.enabled = true, .max_clip_bytes = 65536, .max_concurrent_clips = 8});
  for (std::size_t size : {131072u, 131073u}) {
    http::Request req;
    req.method = "POST";
    req.target = "/play";
    req.set_pending_body(std::make_shared<PendingBody>(std::string(size, 'x')));
    Answer a = api.call(std::move(req));
    if (size == 131072u) {
      EXPECT_EQ(a.status, 413u);
      EXPECT_EQ(a.error(), "audio clip is 131072 bytes; the maximum is 65536 bytes");
    } else {
      EXPECT_EQ(a.status, 413u);
      EXPECT_EQ(a.error(), "length limit exceeded");
    }
  }
}

TEST_F(AudioPluginTest, RefusesClipsDeclaringMoreThanFiveMinutes) {
  Api api;
  Answer too_long = api.play(relay::testing::audio::long_wav(300.5));
  EXPECT_EQ(too_long.status, 413u);
  EXPECT_EQ(too_long.error(), "audio clip is 300.5s; the maximum is 300s");
  EXPECT_FALSE(api.status()["stream_open"].get<bool>());  // the output was never opened

  Answer five_minutes = api.play(relay::testing::audio::long_wav(300));
  ASSERT_EQ(five_minutes.status, 200u) << five_minutes.body;
  EXPECT_EQ(five_minutes.json()["duration_secs"], 300.0);
  EXPECT_EQ(api.stop("{}").json()["stopped"], 1);
}

TEST_F(AudioPluginTest, RefusesBytesItCannotDecode) {
  Api api;
  const std::string suffix = "; supported formats are mp3, wav, flac, ogg/vorbis, m4a/aac";
  for (std::string body : {std::string("this is not audio at all, only text"), std::string(5000, '\xff'),
                           relay::testing::audio::tone("flac").substr(0, 30)}) {
    Answer a = api.play(body);
    EXPECT_EQ(a.status, 400u) << a.body;
    EXPECT_TRUE(a.error().starts_with("could not decode audio clip: ")) << a.body;
    EXPECT_TRUE(a.error().ends_with(suffix)) << a.body;
  }
  EXPECT_EQ(api.status(), Value::parse(R"({"stream_open":false,"active_clips":[]})"));
}

TEST_F(AudioPluginTest, WithoutAnOutputDeviceEveryPlayAnswers503) {
  relay::testing::audio::use_missing_output();
  Api api;
  for (int i = 0; i < 2; ++i) {
    Answer a = api.play(relay::testing::audio::tone("wav"));
    EXPECT_EQ(a.status, 503u);
    EXPECT_TRUE(a.error().starts_with("no audio output device available: ")) << a.body;
    EXPECT_GT(a.error().size(), std::string_view("no audio output device available: ").size());
  }
  EXPECT_EQ(api.status(), Value::parse(R"({"stream_open":false,"active_clips":[]})"));
}

TEST_F(AudioPluginTest, TheOutputCarriesTheToneAtTheClipsVolume) {
  Api api;
  const std::string clip = relay::testing::audio::tone("wav", 0.4);
  ASSERT_EQ(api.play(clip).status, 200u);
  ASSERT_TRUE(api.wait_until_idle());
  auto loud = read_samples(output_);
  // At least the clip's length went out (48 kHz stereo floats), and it is no silence.
  EXPECT_GE(loud.size(), static_cast<std::size_t>(0.4 * 48000 * 2));
  EXPECT_GT(peak(loud), 0.5f);
  EXPECT_LE(peak(loud), 1.0f);

  ASSERT_EQ(api.play(clip, "?volume=0").status, 200u);
  ASSERT_TRUE(api.wait_until_idle());
  auto muted = read_samples(output_);
  EXPECT_GE(muted.size(), static_cast<std::size_t>(0.4 * 48000 * 2));
  EXPECT_EQ(peak(muted), 0.0f);
}

TEST(AudioPlugin, InitChecksTheLimitsOfTheSettings) {
  struct Case {
    std::uint64_t bytes, clips;
    std::string error;  // empty: accepted
  };
  const std::string bytes_error = "audio.max_clip_bytes must be between 65536 and 16777216";
  const std::string clips_error = "audio.max_concurrent_clips must be between 1 and 32";
  const Case cases[] = {
      {65536, 1, ""},          {16777216, 32, ""},       {65535, 8, bytes_error}, {16777217, 8, bytes_error},
      {65536, 0, clips_error}, {65536, 33, clips_error}, {0, 0, bytes_error},
  };
  relay::testing::TempDir dir;
  auto keys = relay::testing::run_sync(auth::KeyStore::open(dir / "state.db"));
  ASSERT_TRUE(keys.has_value());
  for (const auto& c : cases) {
    config::Config config = config::Config::defaults();
    config.audio.max_clip_bytes = c.bytes;
    config.audio.max_concurrent_clips = c.clips;
    auto state = state::SharedState::from_parts(config, {}, *keys);
    AudioPlugin plugin(config.audio);
    auto ok = relay::testing::run_sync(plugin.init(state));
    if (c.error.empty()) {
      EXPECT_TRUE(ok.has_value()) << c.bytes << " " << c.clips;
      EXPECT_TRUE(plugin.engine().has_value());
    } else {
      ASSERT_FALSE(ok.has_value()) << c.bytes << " " << c.clips;
      EXPECT_EQ(ok.error().message(), c.error);
      EXPECT_FALSE(plugin.engine().has_value());
    }
  }
}

TEST(AudioPlugin, NamesAndBodyLimit) {
  struct Case {
    std::uint64_t max_clip_bytes, body_limit;
  };
  const Case cases[] = {{65536, 131072},
                        {16777216, 16842752},
                        {UINT64_MAX - 65536, UINT64_MAX},
                        {UINT64_MAX - 65535, UINT64_MAX},
                        {UINT64_MAX, UINT64_MAX}};
  for (const auto& c : cases) {
    AudioPlugin plugin({.enabled = true, .max_clip_bytes = c.max_clip_bytes, .max_concurrent_clips = 8});
    EXPECT_EQ(plugin.max_request_body_bytes(), c.body_limit) << c.max_clip_bytes;
  }
  AudioPlugin plugin(config::AudioConfig{});
  EXPECT_EQ(plugin.tag(), "audio");
  EXPECT_EQ(plugin.name(), "Audio");
  EXPECT_FALSE(plugin.engine().has_value());  // built without an engine
}

TEST(AudioPlugin, RoutesWorkBeforeInitWithAnEngineOfTheirOwn) {
  relay::testing::audio::use_disk_output();
  relay::testing::TempDir dir;
  auto keys = relay::testing::run_sync(auth::KeyStore::open(dir / "state.db"));
  ASSERT_TRUE(keys.has_value());
  auto state = state::SharedState::from_parts(config::Config::defaults(), {}, std::move(*keys));
  AudioPlugin plugin(config::AudioConfig{});
  http::Handler handler = plugin.routes(state).build();
  http::Request req;
  req.method = "GET";
  req.target = "/status";
  EXPECT_EQ(relay::testing::run_sync(handler(std::move(req))).status, 200u);
  EXPECT_FALSE(plugin.engine().has_value());  // the router's engine is not kept by the plugin
}

TEST(AudioPlugin, ServeBuildsItWhenTheSectionIsEnabled) {
  config::Config config = config::Config::defaults();
  auto built = cli::serve::plugins_for_config(config);
  auto audio = std::find_if(built.begin(), built.end(), [](const auto& p) { return p->tag() == "audio"; });
  ASSERT_NE(audio, built.end());
  EXPECT_EQ(audio, built.begin());  // audio comes first in kind order
  EXPECT_EQ((*audio)->max_request_body_bytes(), 16842752u);

  config.audio.enabled = false;
  auto without = cli::serve::plugins_for_config(config);
  EXPECT_TRUE(std::none_of(without.begin(), without.end(), [](const auto& p) { return p->tag() == "audio"; }));
}

}  // namespace
}  // namespace relay::plugins::audio
