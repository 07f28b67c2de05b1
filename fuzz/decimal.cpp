// The decimal reader: every answer agrees with a plain left-to-right reading
// in wider arithmetic, under a limit taken from the input.
#include <cstdint>
#include <cstring>

#include "check.hpp"
#include "util/decimal.hpp"

using relay::util::DecimalError;

namespace {

// The reading the reader promises, digit by digit in 128 bits.
std::expected<std::uint64_t, DecimalError> model(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected(DecimalError::empty);
  unsigned __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(DecimalError::invalid_digit);
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > max) return std::unexpected(DecimalError::too_large);
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::uint64_t max = UINT64_MAX;
  if (size >= 9 && data[0] == 'M') {  // "M" and 8 bytes: a limit of the input's choosing
    std::memcpy(&max, data + 1, 8);
    data += 9;
    size -= 9;
  }
  const std::string_view text = as_text(data, size);

  auto digits = relay::util::read_digits(text, max);
  FUZZ_CHECK(digits == model(text, max), "read_digits differs from the plain reading");
  if (digits) FUZZ_CHECK(*digits <= max, "read_digits passed its limit");

  auto with_sign = relay::util::read_unsigned(text, max);
  if (text.starts_with('+'))
    FUZZ_CHECK(with_sign == (text.size() == 1 ? std::unexpected(DecimalError::invalid_digit) : model(text.substr(1), max)),
               "read_unsigned differs after its '+'");
  else
    FUZZ_CHECK(with_sign == digits, "read_unsigned differs without a sign");

  auto u = relay::util::parse_u64(text);
  auto full = model(text, UINT64_MAX);
  FUZZ_CHECK(u.has_value() == full.has_value() && (!u || *u == *full), "parse_u64 differs");

  auto i = relay::util::parse_i64(text);
  std::string_view magnitude = text;
  bool negative = false;
  if (!magnitude.empty() && (magnitude.front() == '+' || magnitude.front() == '-')) {
    negative = magnitude.front() == '-';
    magnitude.remove_prefix(1);
  }
  auto m = model(magnitude, negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1);
  FUZZ_CHECK(i.has_value() == m.has_value(), "parse_i64 accepts differently");
  if (i) FUZZ_CHECK(negative ? static_cast<std::uint64_t>(0 - static_cast<std::uint64_t>(*i)) == *m
                             : static_cast<std::uint64_t>(*i) == *m,
                    "parse_i64 gives another value");
  return 0;
}
