#pragma once
// The errors of the audio plugin and its playback engine, each with its HTTP
// status and the fixed message the caller reads.

#include <cstdint>
#include <string>
#include <variant>

#include "http/message.hpp"

namespace relay::plugins::audio::error {

struct EmptyBody {};
struct TooLarge {
  std::uint64_t size;
  std::uint64_t max;
};
struct Undecodable {
  std::string decoder_error;
};
struct TooLong {
  double secs;
};
struct TooManyClips {
  std::uint64_t active;
  std::uint64_t max;
};
struct NoDevice {
  std::string output_error;
};
struct VolumeOutOfRange {};
struct EngineStopped {};

class AudioError {
 public:
  using Kind =
      std::variant<EmptyBody, TooLarge, Undecodable, TooLong, TooManyClips, NoDevice, VolumeOutOfRange, EngineStopped>;

  AudioError() : kind_(EngineStopped{}) {}
  template <class K>
  requires std::is_constructible_v<Kind, K> AudioError(K kind) : kind_(std::move(kind)) {}

  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind_);
  }

  // 400, 413, 429, 503 or 500, by kind.
  unsigned status() const;
  // The text the caller reads, e.g. "audio clip is 70000 bytes; the maximum is 65536 bytes".
  std::string message() const;
  // The kind's name, with the wrapped error in parentheses for NoDevice: "NoDevice(...)".
  std::string debug() const;
  // Logs NoDevice and EngineStopped at ERROR, then answers the status with {"error": message}.
  http::Response into_response() const;

 private:
  Kind kind_;
};

}  // namespace relay::plugins::audio::error
