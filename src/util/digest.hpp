#pragma once
// Hashes: SHA-256 (written as lower-case hex where the program shows it) and SHA-384.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace relay::util {

std::array<std::uint8_t, 32> sha256(std::string_view data);
std::array<std::uint8_t, 48> sha384(std::string_view data);

// SHA-256 of `data` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view data);

// Lower-case hexadecimal of `bytes`.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace relay::util
