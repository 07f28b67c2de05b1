#include "plugins/audio/output.hpp"

#include <SDL2/SDL.h>

#include <mutex>
#include <string>

namespace relay::plugins::audio {

namespace {

// SDL's subsystem set-up is process-wide and not safe to run from two threads
// at once (a second engine, or one ending while another starts).
std::mutex& sdl_mutex() {
  static std::mutex mutex;
  return mutex;
}

void fill(void* userdata, Uint8* stream, int len) {
  auto* mixer = static_cast<Mixer*>(userdata);
  mixer->mix(std::span<float>(reinterpret_cast<float*>(stream), static_cast<std::size_t>(len) / sizeof(float)));
}

}  // namespace

void release_output_thread_state() { SDL_TLSCleanup(); }

OutputStream::OutputStream(std::uint32_t device, std::shared_ptr<Mixer> mixer)
    : device_(device), mixer_(std::move(mixer)) {}

Result<std::unique_ptr<OutputStream>> OutputStream::open_default() {
  std::lock_guard lock(sdl_mutex());
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    std::string text = SDL_GetError();
    return fail(text.empty() ? "the audio subsystem could not start" : text);
  }
  auto mixer = Mixer::create();
  SDL_AudioSpec want{};
  want.freq = kSampleRate;
  want.format = AUDIO_F32SYS;
  want.channels = kChannels;
  want.samples = 1024;
  want.callback = &fill;
  want.userdata = mixer.get();
  SDL_AudioSpec have{};
  // No changes allowed: SDL converts to whatever the device takes.
  SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (device == 0) {
    std::string text = SDL_GetError();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return fail(text.empty() ? "the default output device could not be opened" : text);
  }
  SDL_PauseAudioDevice(device, 0);
  return std::unique_ptr<OutputStream>(new OutputStream(device, std::move(mixer)));
}

OutputStream::~OutputStream() {
  std::lock_guard lock(sdl_mutex());
  // Waits for the callback to return, so the mixer is no longer in use after it.
  SDL_CloseAudioDevice(device_);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace relay::plugins::audio
