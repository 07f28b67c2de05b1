#pragma once
// Audio clips for the tests, made on demand with sox and ffmpeg in a folder
// of the test process, and the set-up of SDL's file-backed output driver.

#include <filesystem>
#include <string>
#include <string_view>

namespace relay::testing::audio {

// The bytes of a clip made by `command`, where "{out}" stands for the file to
// write; made once per process and name. Fails the test when the tool fails.
std::string make_clip(std::string_view name, std::string_view command);

// A 440 Hz tone of `secs` seconds (44.1 kHz stereo) in one of the formats
// "wav", "flac", "ogg", "mp3", "m4a", "aac" (ADTS) or "mp3-noxing" (no duration header).
std::string tone(std::string_view format, double secs = 0.5);

// A quiet 8 kHz mono 8-bit WAV of exactly `secs` seconds (small even at 300 s).
std::string long_wav(double secs);

// Makes SDL play into a file ("disk" driver) in the process's folder; the file's path.
std::filesystem::path use_disk_output();
// Makes SDL look for an output driver that does not exist.
void use_missing_output();

}  // namespace relay::testing::audio
