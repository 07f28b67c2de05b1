#pragma once
// The default audio output device, open for as long as the stream lives,
// playing whatever its mixer produces.

#include <memory>

#include "error.hpp"
#include "plugins/audio/mixer.hpp"

namespace relay::plugins::audio {

// Frees what the output library keeps for the calling thread (its error text);
// called by a thread that used the output, as it ends.
void release_output_thread_state();

class OutputStream {
 public:
  // Opens the system's default output device; the error carries the output library's text.
  static Result<std::unique_ptr<OutputStream>> open_default();
  // Closes the device; the mixer's players fall silent.
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  const std::shared_ptr<Mixer>& mixer() const { return mixer_; }

 private:
  OutputStream(std::uint32_t device, std::shared_ptr<Mixer> mixer);
  std::uint32_t device_;
  std::shared_ptr<Mixer> mixer_;
};

}  // namespace relay::plugins::audio
