// Decoding speed of the audio plugin's decoder on a 16 MiB MP3 clip, beside
// the ffmpeg command line decoding the same file to the same sample format.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugins/audio/decoder.hpp"

namespace {

using relay::plugins::audio::ClipBytes;
using relay::plugins::audio::Decoder;
using relay::plugins::audio::kChannels;

constexpr std::size_t kClipBytes = 16 * 1024 * 1024;

std::filesystem::path clip_path() {
  return std::filesystem::temp_directory_path() / fmt::format("relay-bench-audio-{}.mp3", ::getpid());
}

// About seven minutes of a 320 kb/s stereo tone, cut to exactly 16 MiB.
bool make_clip(const std::filesystem::path& path) {
  std::string cmd = fmt::format(
      "ffmpeg -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=44100:duration=430' -ac 2 -b:a 320k '{}'",
      path.string());
  if (std::system(cmd.c_str()) != 0) return false;
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) < kClipBytes) return false;
  std::filesystem::resize_file(path, kClipBytes, ec);
  return !ec;
}

std::shared_ptr<const std::string> g_clip;
double g_best_decoder_secs = 1e9;

void BM_DecodeClip(benchmark::State& state) {
  std::vector<float> block(4096 * kChannels);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto decoder = Decoder::open(ClipBytes{g_clip, *g_clip});
    if (!decoder) {
      state.SkipWithError(decoder.error().message().c_str());
      return;
    }
    std::size_t frames = 0;
    for (std::size_t got = 1; got > 0;) {
      got = (*decoder)->read(block);
      frames += got;
    }
    benchmark::DoNotOptimize(frames);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_best_decoder_secs = std::min(g_best_decoder_secs, secs);
    state.counters["audio_secs"] = static_cast<double>(frames) / relay::plugins::audio::kSampleRate;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_clip->size()));
}
BENCHMARK(BM_DecodeClip)->Unit(benchmark::kMillisecond)->Iterations(3);

// The best of three runs of ffmpeg decoding and resampling to 48 kHz stereo floats, discarded.
double ffmpeg_secs(const std::filesystem::path& path) {
  std::string cmd =
      fmt::format("ffmpeg -v fatal -nostdin -i '{}' -ar 48000 -ac 2 -c:a pcm_f32le -f null -", path.string());
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  auto path = clip_path();
  if (!make_clip(path)) {
    std::fprintf(stderr, "could not make the 16 MiB test clip with ffmpeg\n");
    return 1;
  }
  std::ifstream in(path, std::ios::binary);
  g_clip = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  double reference = ffmpeg_secs(path);
  std::filesystem::remove(path);
  if (reference <= 0) {
    std::fprintf(stderr, "ffmpeg failed on the test clip\n");
    return 1;
  }
  std::printf("16 MiB MP3: decoder %.0f ms, ffmpeg -f null %.0f ms, ratio %.2f\n", g_best_decoder_secs * 1000,
              reference * 1000, g_best_decoder_secs / reference);
  return 0;
}
