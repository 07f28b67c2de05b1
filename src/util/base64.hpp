#pragma once
// Base64 with the standard alphabet and padding.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace relay::util {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict decoding: padding present and canonical, unused bits of the last
// symbol zero, no white space. The error describes the fault, e.g.
// "Invalid symbol 32, offset 4." or "Invalid padding".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace relay::util
