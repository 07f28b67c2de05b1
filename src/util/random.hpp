#pragma once
// Random identifiers and bytes from the system's cryptographically secure source.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace relay::util {

// The 64 symbols identifiers are drawn from: '_', '-', digits, lower- and upper-case letters.
inline constexpr std::string_view kIdAlphabet =
    "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// `length` symbols, each drawn uniformly and independently from kIdAlphabet.
std::string random_id(std::size_t length);

// Fills `out` with random bytes.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace relay::util
