#include "plugins/filesystem/answer_size.hpp"

#include <string>

#include "json/writer.hpp"

namespace relay::plugins::filesystem {

namespace {

// What a string's bytes take beyond the record that holds it.
std::uint64_t heap_bytes(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

// The members of an entry's text besides its path and name, at their longest
// ("kind":"directory", a 20-digit size, a time with nanoseconds), and its comma.
constexpr std::uint64_t kEntryText = 160;
// The members of a match's text besides its path and line.
constexpr std::uint64_t kMatchText = 64;
// Those of an answer besides its mount, path, items or content (and a read's entry).
constexpr std::uint64_t kFrameText = 160;

std::uint64_t text_of(const FilesystemEntryMeta& entry) {
  return json::written_string_size(entry.path) + json::written_string_size(entry.name) + kEntryText;
}

std::uint64_t text_of(const GrepMatch& match) {
  return json::written_string_size(match.path) + json::written_string_size(match.line) + kMatchText;
}

}  // namespace

std::uint64_t held_bytes(const FilesystemEntryMeta& entry) {
  return 2 * sizeof(FilesystemEntryMeta) + heap_bytes(entry.path) + heap_bytes(entry.name) +
         (entry.modified_at ? heap_bytes(*entry.modified_at) : 0) + text_of(entry);
}

std::uint64_t held_bytes(const GrepMatch& match) {
  return 2 * sizeof(GrepMatch) + heap_bytes(match.path) + heap_bytes(match.line) + text_of(match);
}

std::uint64_t frame_bytes(std::string_view mount, std::string_view path) {
  // A read's entry repeats the path, and its name is at most as long.
  return kFrameText + kEntryText + json::written_string_size(mount) + 3 * json::written_string_size(path);
}

std::uint64_t text_bytes(const ListResponse& answer) {
  std::uint64_t bytes = frame_bytes(answer.mount, answer.path);
  for (const auto& entry : answer.entries) bytes += text_of(entry);
  return bytes;
}

std::uint64_t text_bytes(const GrepResponse& answer) {
  std::uint64_t bytes = frame_bytes(answer.mount, answer.path);
  for (const auto& match : answer.matches) bytes += text_of(match);
  return bytes;
}

std::uint64_t text_bytes(const ReadResponse& answer) {
  return frame_bytes(answer.mount, answer.path) + json::written_string_size(answer.content);
}

}  // namespace relay::plugins::filesystem
