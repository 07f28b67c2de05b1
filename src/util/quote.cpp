#include "util/quote.hpp"

#include <fmt/format.h>

namespace relay::util {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

std::string debug_quoted(const std::filesystem::path& path) {
#ifdef _WIN32
  auto u8 = path.u8string();
  return debug_quoted(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
#else
  return debug_quoted(std::string_view(path.native()));
#endif
}

namespace {

// Decodes the code point that starts at `i`, or returns 0 and length 1 for a bad byte.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0;
  }
  char32_t cp = n == 1 ? b : b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(text, start, len))) break;
    start += len;
  }
  std::size_t end = start;
  for (std::size_t i = start; i < text.size();) {
    std::size_t len = 0;
    bool space = is_unicode_space(decode_at(text, i, len));
    i += len;
    if (!space) end = i;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;  // of the current word
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    bool space = is_unicode_space(decode_at(text, i, len));
    if (space) {
      if (i > start) words.push_back(text.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (text.size() > start) words.push_back(text.substr(start));
  return words;
}

}  // namespace relay::util
