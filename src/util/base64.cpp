#include "util/base64.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace relay::util {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

// The two symbols of every 12-bit value, in output order: one table look-up
// and one two-byte store per half of a three-byte group, several times
// faster than a symbol at a time.
struct SymbolPair {
  char first, second;
};
constexpr std::array<SymbolPair, 4096> make_pairs() {
  std::array<SymbolPair, 4096> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}
constexpr auto kPairs = make_pairs();
static_assert(sizeof(SymbolPair) == 2);

}  // namespace

std::size_t base64_encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

void base64_encode_append(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t at = out.size();
  const std::size_t n = bytes.size();
  const std::uint8_t* b = bytes.data();
  const std::size_t size = at + base64_encoded_size(n);
  // The size is not taken from the callback's argument: some libraries pass the capacity there.
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    char* o = data + at;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
      const std::uint32_t v = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8) | b[i + 2];
      std::memcpy(o, &kPairs[v >> 12], 2);
      std::memcpy(o + 2, &kPairs[v & 0xFFF], 2);
    }
    const std::size_t rest = n - i;
    if (rest > 0) {
      const std::uint32_t v = (std::uint32_t{b[i]} << 16) | (rest == 2 ? std::uint32_t{b[i + 1]} << 8 : 0);
      std::memcpy(o, &kPairs[v >> 12], 2);
      o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
      o[3] = '=';
    }
    return size;
  });
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  base64_encode_append(out, bytes);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("Invalid input length");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int vals[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      unsigned char c = static_cast<unsigned char>(text[i + j]);
      if (c == '=' && last && j >= 2) {
        vals[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || kTable[c] < 0) {
        if (c == '=') return fail("Invalid padding");
        return fail(fmt::format("Invalid symbol {}, offset {}.", c, i + j));
      }
      vals[j] = kTable[c];
    }
    std::uint32_t n = (vals[0] << 18) | (vals[1] << 12) | (vals[2] << 6) | vals[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    // The bits a padded group does not use must be zero (canonical form).
    if ((pad == 1 && (vals[2] & 0x3)) || (pad == 2 && (vals[1] & 0xf))) {
      std::size_t at = i + 3 - static_cast<std::size_t>(pad);
      return fail(fmt::format("Invalid last symbol {}, offset {}.",
                              static_cast<unsigned char>(text[at]), at));
    }
  }
  return out;
}

}  // namespace relay::util
