#pragma once
// Mixing of the clips that play: each clip is a player on the mixer; the
// output device's callback asks the mixer for the next block of samples.
//
// The players' controls (volume, stop, empty, position) are safe to use from
// the engine thread while the output thread mixes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace relay::plugins::audio {

// The one sample format the mixer and the output use: 48 kHz stereo, interleaved 32-bit floats.
inline constexpr int kSampleRate = 48000;
inline constexpr int kChannels = 2;

// A stream of samples in the mixer's format.
class Source {
 public:
  virtual ~Source() = default;
  // Fills `out` (whole frames) from the front; the number of frames written,
  // fewer than asked only at the end of the source.
  virtual std::size_t read(std::span<float> out) = 0;
};

class Mixer;

// One clip on a mixer. Dropping the player stops its sound.
class Player {
 public:
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // A linear gain for the clip's samples.
  void set_volume(float volume);
  // Stops the clip; it is empty from now on.
  void stop();
  // True once the clip has nothing left to play (it ended, reached its cap, or was stopped).
  bool empty() const;
  // The playback position in seconds.
  double position_secs() const;

  struct State;

 private:
  friend class Mixer;
  Player(std::shared_ptr<Mixer> mixer, std::shared_ptr<State> state);
  std::shared_ptr<Mixer> mixer_;
  std::shared_ptr<State> state_;
};

class Mixer : public std::enable_shared_from_this<Mixer> {
 public:
  // A mixer with no players; it answers silence until one plays.
  static std::shared_ptr<Mixer> create();

  // Starts `source` at once, playing at most `max_frames` frames of it.
  std::unique_ptr<Player> play(std::unique_ptr<Source> source, float volume, std::uint64_t max_frames);

  // Writes the sum of every playing clip into `out` (whole frames), silence when none plays.
  void mix(std::span<float> out);

 private:
  friend class Player;
  Mixer() = default;
  void remove(const Player::State* state);

  std::mutex mutex_;
  std::vector<std::shared_ptr<Player::State>> playing_;
  std::vector<float> scratch_;
};

}  // namespace relay::plugins::audio
