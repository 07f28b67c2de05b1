#include "plugins/audio/mixer.hpp"

#include <algorithm>

namespace relay::plugins::audio {

// Shared by the player (engine thread) and the mixer (output thread). The
// source is touched only by the mixer, under its lock.
struct Player::State {
  std::unique_ptr<Source> source;
  std::uint64_t max_frames = 0;
  std::atomic<float> volume{1.0f};
  std::atomic<bool> stopped{false};
  std::atomic<bool> finished{false};
  std::atomic<std::uint64_t> frames_played{0};
};

Player::Player(std::shared_ptr<Mixer> mixer, std::shared_ptr<State> state)
    : mixer_(std::move(mixer)), state_(std::move(state)) {}

Player::~Player() {
  stop();
  mixer_->remove(state_.get());
}

void Player::set_volume(float volume) { state_->volume.store(volume); }

void Player::stop() { state_->stopped.store(true); }

bool Player::empty() const { return state_->stopped.load() || state_->finished.load(); }

double Player::position_secs() const {
  return static_cast<double>(state_->frames_played.load()) / static_cast<double>(kSampleRate);
}

std::shared_ptr<Mixer> Mixer::create() { return std::shared_ptr<Mixer>(new Mixer()); }

std::unique_ptr<Player> Mixer::play(std::unique_ptr<Source> source, float volume, std::uint64_t max_frames) {
  auto state = std::make_shared<Player::State>();
  state->source = std::move(source);
  state->max_frames = max_frames;
  state->volume.store(volume);
  {
    std::lock_guard lock(mutex_);
    playing_.push_back(state);
  }
  return std::unique_ptr<Player>(new Player(shared_from_this(), std::move(state)));
}

void Mixer::remove(const Player::State* state) {
  std::shared_ptr<Player::State> removed;  // its source is destroyed outside the lock
  std::lock_guard lock(mutex_);
  auto it = std::find_if(playing_.begin(), playing_.end(), [&](const auto& s) { return s.get() == state; });
  if (it == playing_.end()) return;
  removed = std::move(*it);
  playing_.erase(it);
}

void Mixer::mix(std::span<float> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  const std::size_t frames = out.size() / kChannels;
  std::lock_guard lock(mutex_);
  for (const auto& clip : playing_) {
    if (clip->stopped.load() || clip->finished.load()) continue;
    std::uint64_t played = clip->frames_played.load();
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(frames, clip->max_frames - played));
    scratch_.resize(want * kChannels);
    std::size_t got = want == 0 ? 0 : clip->source->read(scratch_);
    float gain = clip->volume.load();
    for (std::size_t i = 0; i < got * kChannels; ++i) out[i] += scratch_[i] * gain;
    clip->frames_played.store(played + got);
    if (got < frames) clip->finished.store(true);
  }
  // Several loud clips may sum past full scale; clip rather than wrap.
  for (float& sample : out) sample = std::clamp(sample, -1.0f, 1.0f);
}

}  // namespace relay::plugins::audio
