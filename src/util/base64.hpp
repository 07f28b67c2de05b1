#pragma once
// Base64 with the standard alphabet and padding.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace relay::util {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// The length of the encoding of `bytes` bytes.
std::size_t base64_encoded_size(std::size_t bytes);
// Appends the encoding of `bytes` to `out`, growing it once. A long input
// may be encoded piece by piece, as it is read: the pieces' encodings join
// into the whole one when every piece but the last is a multiple of 3 bytes.
void base64_encode_append(std::string& out, std::span<const std::uint8_t> bytes);

// Strict decoding: padding present and canonical, unused bits of the last
// symbol zero, no white space. The error describes the fault, e.g.
// "Invalid symbol 32, offset 4." or "Invalid padding".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace relay::util
