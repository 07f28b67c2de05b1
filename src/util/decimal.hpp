#pragma once
// Strict decimal integers: ASCII digits only, nothing trimmed, range checked.

#include <cstdint>
#include <optional>
#include <string_view>

namespace relay::util {

// Digits only (no sign, no space, no exponent); none when empty or out of range.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// An optional leading "+" or "-" followed by digits; none when out of range.
std::optional<std::int64_t> parse_i64(std::string_view text);

}  // namespace relay::util
