#include "plugins/audio/decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "plugins/audio/clips.hpp"

namespace relay::plugins::audio {
namespace {

ClipBytes shared(std::string bytes) {
  auto owner = std::make_shared<const std::string>(std::move(bytes));
  return ClipBytes{owner, *owner};
}

struct Decoded {
  std::size_t frames = 0;
  float peak = 0;
};

Decoded decode_all(Decoder& decoder) {
  Decoded out;
  std::vector<float> block(4096 * kChannels);
  // Bounded: one minute of output at most.
  for (int i = 0; i < 60 * kSampleRate / 4096; ++i) {
    std::size_t got = decoder.read(block);
    out.frames += got;
    for (std::size_t s = 0; s < got * kChannels; ++s) out.peak = std::max(out.peak, std::fabs(block[s]));
    if (got < 4096) break;
  }
  return out;
}

TEST(AudioDecoder, DecodesEveryFormatFromMemory) {
  struct Case {
    std::string_view format;
    bool declares_duration;
  };
  const Case cases[] = {{"wav", true}, {"flac", true},        {"ogg", true}, {"mp3", true},
                        {"m4a", true}, {"mp3-noxing", false}, {"aac", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format));
    auto decoder = Decoder::open(shared(testing::audio::tone(c.format, 1.0)));
    ASSERT_TRUE(decoder.has_value()) << decoder.error().message();
    auto duration = (*decoder)->duration_secs();
    EXPECT_EQ(duration.has_value(), c.declares_duration);
    if (duration) {
      EXPECT_NEAR(*duration, 1.0, 0.06);
    }
    Decoded all = decode_all(**decoder);
    // One second at the mixer's rate, give or take the encoders' padding.
    EXPECT_NEAR(static_cast<double>(all.frames), kSampleRate, kSampleRate * 0.08);
    EXPECT_GT(all.peak, 0.5f);
    EXPECT_LE(all.peak, 1.0f);
  }
}

TEST(AudioDecoder, DurationOfALongWavIsExact) {
  auto decoder = Decoder::open(shared(testing::audio::long_wav(300.5)));
  ASSERT_TRUE(decoder.has_value());
  EXPECT_EQ((*decoder)->duration_secs(), 300.5);
}

TEST(AudioDecoder, RefusesBytesThatAreNoClip) {
  struct Case {
    std::string_view label;
    std::string bytes;
  };
  const Case cases[] = {
      {"text", std::string(4096, 'x')},
      {"zeros", std::string(70000, '\0')},
      {"a wav header only", testing::audio::tone("wav").substr(0, 20)},
      {"a png signature", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0')},
  };
  for (const auto& c : cases) {
    auto decoder = Decoder::open(shared(c.bytes));
    ASSERT_FALSE(decoder.has_value()) << c.label;
    EXPECT_FALSE(decoder.error().message().empty()) << c.label;
  }
}

TEST(AudioDecoder, ReadsTheSharedBytesWithoutOwningACopy) {
  auto owner = std::make_shared<const std::string>(testing::audio::tone("wav"));
  std::weak_ptr<const std::string> watch = owner;
  {
    auto decoder = Decoder::open(ClipBytes{owner, *owner});
    ASSERT_TRUE(decoder.has_value());
    owner.reset();
    EXPECT_FALSE(watch.expired());  // the decoder keeps the request's bytes alive
    EXPECT_GT(decode_all(**decoder).frames, 0u);
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace relay::plugins::audio
