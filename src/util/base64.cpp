#include "util/base64.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define RELAY_BASE64_SSSE3 1
// Encodes whole 12-byte groups into 16 symbols at a time with SSSE3 byte
// shuffles (the scheme W. Mula published): answers how many input bytes it
// took, a multiple of 12 that leaves at least 4 bytes unread, since each
// step loads 16.
__attribute__((target("ssse3"))) std::size_t encode_ssse3(const std::uint8_t* in, std::size_t n, char* out) {
  // Each 32-bit lane gets the bytes b, a, c, b of its group a, b, c.
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  // Added to a 6-bit value by its range: A-Z, a-z, 0-9, "+", "/".
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 12, out += 16) {
    const __m128i lanes = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), spread);
    // Move the four 6-bit fields of each lane into bytes of their own, in output order.
    const __m128i high = _mm_mulhi_epu16(_mm_and_si128(lanes, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i low = _mm_mullo_epi16(_mm_and_si128(lanes, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i values = _mm_or_si128(high, low);
    // The offset's index: 0 for a-z, 1-10 for digits, 11 and 12 for "+" and "/", 13 for A-Z.
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
    const __m128i symbols = _mm_add_epi8(values, _mm_shuffle_epi8(offsets, range));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), symbols);
  }
  return i;
}

bool has_ssse3() {
  static const bool supported = __builtin_cpu_supports("ssse3");
  return supported;
}
#endif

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
#ifdef RELAY_BASE64_SSSE3
    if (has_ssse3()) {
      i = encode_ssse3(b, n, o);
      o += i / 3 * 4;
    }
#endif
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
