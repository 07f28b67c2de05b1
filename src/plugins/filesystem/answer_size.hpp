#pragma once
// What the answers of the reading operations hold in memory, counted as they
// grow: each record once as itself and once as the text it is written as,
// since the text is made while the records are still held.

#include <cstdint>
#include <string_view>

#include "http/answer_room.hpp"
#include "plugins/filesystem/types.hpp"

namespace relay::plugins::filesystem {

// An answer's count so far, asked of its room at every step.
class GrowingAnswer {
 public:
  GrowingAnswer(const http::AnswerRoom& room, std::uint64_t bytes) : room_(room), bytes_(bytes) {}

  // Adds `more`; false when the room refuses the whole.
  bool add(std::uint64_t more) {
    bytes_ += more;
    return http::has_room(room_, bytes_);
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  const http::AnswerRoom& room_;
  std::uint64_t bytes_;
};

// One entry of a list: its record (with the room a growing list leaves beside it) and its text.
std::uint64_t held_bytes(const FilesystemEntryMeta& entry);
// One match of a grep, likewise.
std::uint64_t held_bytes(const GrepMatch& match);

// The text of an answer with mount `mount` and path `path` around its list
// of entries or matches, or around a read's content (with the read's entry).
std::uint64_t frame_bytes(std::string_view mount, std::string_view path);

// The most an answer's text comes to, to set its room aside at once.
std::uint64_t text_bytes(const ListResponse& answer);
std::uint64_t text_bytes(const GrepResponse& answer);
std::uint64_t text_bytes(const ReadResponse& answer);

}  // namespace relay::plugins::filesystem
