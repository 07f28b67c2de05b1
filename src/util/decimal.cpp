#include "util/decimal.hpp"

namespace relay::util {

std::string_view message(DecimalError error) {
  switch (error) {
    case DecimalError::empty: return "cannot parse integer from empty string";
    case DecimalError::invalid_digit: return "invalid digit found in string";
    case DecimalError::too_large: return "number too large to fit in target type";
  }
  return "";
}

std::expected<std::uint64_t, DecimalError> read_digits(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected(DecimalError::empty);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(DecimalError::invalid_digit);
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (digit > max || value > (max - digit) / 10) return std::unexpected(DecimalError::too_large);
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::uint64_t, DecimalError> read_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(DecimalError::invalid_digit);
  }
  return read_digits(text, max);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  auto value = read_digits(text);
  if (!value) return std::nullopt;
  return *value;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto magnitude = parse_u64(text);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

}  // namespace relay::util
