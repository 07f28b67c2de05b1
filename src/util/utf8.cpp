#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace relay::util {

namespace {

struct Step {
  std::size_t length;  // bytes of the sequence, or of the maximal invalid subpart
  bool valid;
};

// Reads the sequence starting at `pos` (which must be inside `s`). The byte
// ranges are those of the Unicode well-formed UTF-8 table; the first byte
// that breaks them ends a maximal subpart.
Step step_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {1, true};

  std::size_t need;                // continuation bytes after the lead
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;   // overlong
    if (b0 == 0xED) hi = 0x9F;   // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;   // overlong
    if (b0 == 0xF4) hi = 0x8F;   // above U+10FFFF
  } else {
    return {1, false};  // 80..C1, F5..FF never start a sequence
  }

  std::size_t len = 1;
  for (std::size_t i = 0; i < need; ++i) {
    if (pos + len >= s.size()) return {len, false};
    const auto b = static_cast<unsigned char>(s[pos + len]);
    const unsigned char min = i == 0 ? lo : 0x80;
    const unsigned char max = i == 0 ? hi : 0xBF;
    if (b < min || b > max) return {len, false};
    ++len;
  }
  return {len, true};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII eight bytes at a time.
    for (std::uint64_t word; pos + 8 <= bytes.size(); pos += 8) {
      std::memcpy(&word, bytes.data() + pos, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
    }
    if (pos >= bytes.size()) break;
    const Step st = step_at(bytes, pos);
    if (!st.valid) break;
    pos += st.length;
  }
  return pos;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Step st = step_at(bytes, pos);
    if (st.valid) {
      out.append(bytes.substr(pos, st.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    pos += st.length;
  }
  return out;
}

std::string path_lossy(const std::filesystem::path& path) {
#ifdef _WIN32
  auto u8 = path.u8string();
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
#else
  return utf8_lossy(path.native());
#endif
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Step st = step_at(text, pos);
    pos += st.valid ? st.length : 1;
    ++count;
  }
  return count;
}

std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    const Step st = step_at(text, pos);
    pos += st.valid ? st.length : 1;
  }
  return pos;
}

char32_t utf8_next(std::string_view text, std::size_t& pos) {
  const Step st = step_at(text, pos);
  const std::size_t start = pos;
  pos += st.length;
  if (!st.valid) return U'\uFFFD';
  const auto b0 = static_cast<unsigned char>(text[start]);
  if (st.length == 1) return b0;
  char32_t cp = b0 & (0xFF >> (st.length + 1));
  for (std::size_t i = 1; i < st.length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[start + i]) & 0x3F);
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace relay::util
