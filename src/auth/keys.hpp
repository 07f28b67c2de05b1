#pragma once
// API keys and the Ed25519 public keys they are bound to.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace relay::auth {

// An Ed25519 public key that decoded as a valid point: its 32-byte compressed form.
class PublicKey {
 public:
  using Bytes = std::array<std::uint8_t, 32>;

  const Bytes& bytes() const { return bytes_; }
  bool operator==(const PublicKey&) const = default;

 private:
  friend Result<PublicKey> bytes_to_public_key(std::span<const std::uint8_t> bytes);
  explicit PublicKey(const Bytes& bytes) : bytes_(bytes) {}
  Bytes bytes_;
};

// Lower-case hexadecimal SHA-256 of the key's UTF-8 bytes: 64 characters.
std::string hash_api_key(std::string_view api_key);

// A new API key: "relay_" and 32 random identifier symbols (38 characters).
std::string generate_api_key();

// Strict standard base64 of a 32-byte key. Errors: "Invalid base64 encoding
// for public key" over the decoder's fault, then those of bytes_to_public_key.
Result<PublicKey> decode_public_key(std::string_view base64);

// Exactly 32 bytes ("Invalid public key length") forming a canonical Ed25519
// point of prime order ("Invalid public key: {}"); small-order points, which
// could never verify a signature strictly, are refused too.
Result<PublicKey> bytes_to_public_key(std::span<const std::uint8_t> bytes);

}  // namespace relay::auth
