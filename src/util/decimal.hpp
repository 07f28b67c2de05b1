#pragma once
// Strict decimal integers: ASCII digits only, nothing trimmed, range checked.

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>

namespace relay::util {

// Why a text is not an unsigned number, in the words users of the command line read.
enum class DecimalError {
  empty,          // "cannot parse integer from empty string"
  invalid_digit,  // "invalid digit found in string"
  too_large,      // "number too large to fit in target type"
};
std::string_view message(DecimalError error);

// Digits only (no sign, no space, no exponent) for a value of at most `max`.
// Read left to right: the first character that cannot be taken decides the
// reason (a non-digit is an invalid digit, a digit past `max` is too large).
std::expected<std::uint64_t, DecimalError> read_digits(
    std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// One optional leading "+", then `read_digits`; a lone "+" is an invalid digit.
std::expected<std::uint64_t, DecimalError> read_unsigned(
    std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// Digits only (no sign, no space, no exponent); none when empty or out of range.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// An optional leading "+" or "-" followed by digits; none when out of range.
std::optional<std::int64_t> parse_i64(std::string_view text);

}  // namespace relay::util
