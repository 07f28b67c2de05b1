#include "plugins/audio/clips.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace relay::testing::audio {

namespace {

TempDir& folder() {
  static TempDir dir;
  return dir;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string make_clip(std::string_view name, std::string_view command) {
  static std::map<std::string, std::string, std::less<>> made;
  if (auto it = made.find(name); it != made.end()) return it->second;
  auto out = folder() / std::string(name);
  std::string line(command);
  line.replace(line.find("{out}"), 5, "'" + out.string() + "'");
  line += " >/dev/null 2>&1";
  if (std::system(line.c_str()) != 0) throw std::runtime_error("could not make a test clip: " + line);
  std::string bytes = read_file(out);
  if (bytes.empty()) throw std::runtime_error("empty test clip: " + line);
  return made.emplace(std::string(name), std::move(bytes)).first->second;
}

std::string tone(std::string_view format, double secs) {
  auto wav = fmt::format("tone-{}.wav", secs);
  make_clip(wav, fmt::format("sox -n -r 44100 -c 2 -b 16 {{out}} synth {} sine 440 vol 0.8", secs));
  auto source = (folder() / wav).string();
  std::string name = fmt::format("tone-{}.{}", secs, format);
  if (format == "wav") return make_clip(wav, "");
  if (format == "flac" || format == "ogg") return make_clip(name, fmt::format("sox '{}' {{out}}", source));
  if (format == "mp3") return make_clip(name, fmt::format("ffmpeg -v error -y -i '{}' -f mp3 {{out}}", source));
  if (format == "mp3-noxing")
    return make_clip(name, fmt::format("ffmpeg -v error -y -i '{}' -write_xing 0 -f mp3 {{out}}", source));
  if (format == "m4a")
    return make_clip(name, fmt::format("ffmpeg -v error -y -i '{}' -c:a aac -f mp4 {{out}}", source));
  if (format == "aac")
    return make_clip(name, fmt::format("ffmpeg -v error -y -i '{}' -c:a aac -f adts {{out}}", source));
  throw std::runtime_error("unknown test clip format: " + std::string(format));
}

std::string long_wav(double secs) {
  return make_clip(fmt::format("long-{}.wav", secs),
                   fmt::format("sox -n -r 8000 -c 1 -b 8 {{out}} synth {} sine 440 vol 0.1", secs));
}

std::filesystem::path use_disk_output() {
  auto path = folder() / "output.raw";
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
  return path;
}

void use_missing_output() { ::setenv("SDL_AUDIODRIVER", "relay-no-such-driver", 1); }

}  // namespace relay::testing::audio
