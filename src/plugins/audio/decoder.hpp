#pragma once
// Decoding of one encoded clip held in memory (MP3, FLAC, Ogg Vorbis, WAV,
// AAC in MP4 or ADTS) into the mixer's sample format.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "plugins/audio/mixer.hpp"

namespace relay::plugins::audio {

// Encoded bytes shared with their owner (the request body); never copied.
struct ClipBytes {
  std::shared_ptr<const void> owner;
  std::string_view data;
};

class Decoder final : public Source {
 public:
  // Opens the clip, finding its format from the bytes alone; the error carries
  // the decoder's text ("Invalid data found when processing input").
  static Result<std::unique_ptr<Decoder>> open(ClipBytes bytes);
  ~Decoder() override;

  // The total duration the container declares; none when it declares none
  // (an estimate from the bit rate is no declaration).
  std::optional<double> duration_secs() const { return duration_secs_; }

  std::size_t read(std::span<float> out) override;

  struct Impl;

 private:
  explicit Decoder(std::unique_ptr<Impl> impl, std::optional<double> duration);
  std::unique_ptr<Impl> impl_;
  std::optional<double> duration_secs_;
};

}  // namespace relay::plugins::audio
