#include "plugins/audio/mixer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace relay::plugins::audio {
namespace {

// A constant signal, endless unless given a length.
class Constant final : public Source {
 public:
  Constant(float value, std::uint64_t frames = UINT64_MAX) : value_(value), left_(frames) {}
  std::size_t read(std::span<float> out) override {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size() / kChannels, left_));
    std::fill_n(out.begin(), n * kChannels, value_);
    left_ -= n;
    return n;
  }

 private:
  float value_;
  std::uint64_t left_;
};

std::vector<float> mix_block(Mixer& mixer, std::size_t frames = 256) {
  std::vector<float> out(frames * kChannels, -9.0f);
  mixer.mix(out);
  return out;
}

TEST(AudioMixer, SumsPlayersWithTheirGainAndClipsAtFullScale) {
  auto mixer = Mixer::create();
  EXPECT_EQ(mix_block(*mixer)[0], 0.0f);  // silence without players
  auto a = mixer->play(std::make_unique<Constant>(0.25f), 1.0f, UINT64_MAX);
  auto b = mixer->play(std::make_unique<Constant>(0.25f), 0.5f, UINT64_MAX);
  EXPECT_FLOAT_EQ(mix_block(*mixer)[7], 0.375f);
  b->set_volume(2.0f);
  EXPECT_FLOAT_EQ(mix_block(*mixer)[7], 0.75f);
  auto c = mixer->play(std::make_unique<Constant>(0.9f), 1.0f, UINT64_MAX);
  EXPECT_FLOAT_EQ(mix_block(*mixer)[7], 1.0f);
  c.reset();  // dropping a player silences it
  b->stop();
  EXPECT_TRUE(b->empty());
  EXPECT_FLOAT_EQ(mix_block(*mixer)[7], 0.25f);
  EXPECT_FALSE(a->empty());
}

TEST(AudioMixer, PlayerEndsWithItsSourceAndReportsItsPosition) {
  auto mixer = Mixer::create();
  auto player = mixer->play(std::make_unique<Constant>(0.5f, 300), 1.0f, UINT64_MAX);
  auto first = mix_block(*mixer, 256);
  EXPECT_FALSE(player->empty());
  EXPECT_DOUBLE_EQ(player->position_secs(), 256.0 / kSampleRate);
  auto second = mix_block(*mixer, 256);
  EXPECT_TRUE(player->empty());
  EXPECT_EQ(second[(44 - 1) * kChannels], 0.5f);
  EXPECT_EQ(second[44 * kChannels], 0.0f);  // the rest of the block is silence
  EXPECT_DOUBLE_EQ(player->position_secs(), 300.0 / kSampleRate);
}

TEST(AudioMixer, PlaybackStopsAtTheCapEvenForAnEndlessSource) {
  // The engine caps every clip at 300 s of playback; the same rule at a small scale,
  // then at full scale in 1 s blocks.
  auto mixer = Mixer::create();
  auto small = mixer->play(std::make_unique<Constant>(0.5f), 1.0f, 1000);
  for (int i = 0; i < 10 && !small->empty(); ++i) mix_block(*mixer, 256);
  EXPECT_TRUE(small->empty());
  EXPECT_DOUBLE_EQ(small->position_secs(), 1000.0 / kSampleRate);

  const std::uint64_t cap = 300ull * kSampleRate;
  auto full = mixer->play(std::make_unique<Constant>(0.5f), 1.0f, cap);
  int blocks = 0;
  while (!full->empty() && blocks < 400) {
    mix_block(*mixer, kSampleRate);
    ++blocks;
  }
  EXPECT_TRUE(full->empty());
  EXPECT_EQ(blocks, 301);  // 300 full seconds, then the block that finds the cap reached
  EXPECT_DOUBLE_EQ(full->position_secs(), 300.0);
}

}  // namespace
}  // namespace relay::plugins::audio
