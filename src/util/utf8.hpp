#pragma once
// UTF-8 validation and lossy decoding.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace relay::util {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The length of the longest prefix of `bytes` that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);

// `bytes` as UTF-8 with every maximal invalid subpart replaced by one U+FFFD
// (the Unicode "substitution of maximal subparts" practice).
std::string utf8_lossy(std::string_view bytes);

// A path as text for people and JSON: its UTF-8 form, with every part that is
// not valid Unicode replaced as `utf8_lossy` does (POSIX: the path's bytes).
std::string path_lossy(const std::filesystem::path& path);

// The number of code points in well-formed UTF-8 text; in malformed text each
// byte that is not part of a well-formed sequence counts as one.
std::size_t utf8_length(std::string_view text);

// The byte length of the first `count` characters of `text` (all of `text` when
// it is shorter), counting characters as `utf8_length` does. Never cuts a
// well-formed sequence.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count);

// The code point that starts at `pos` (inside `text`), moving `pos` past it; a
// maximal invalid subpart gives one U+FFFD, as in `utf8_lossy`.
char32_t utf8_next(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t cp);

}  // namespace relay::util
