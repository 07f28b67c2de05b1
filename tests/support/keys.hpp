#pragma once
// Keys as the tests' peers hold them.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "util/base64.hpp"

namespace relay::testing {

// A fresh Ed25519 public key, as a signer or the hosted service hands one out.
inline std::array<std::uint8_t, 32> new_public_key_bytes() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  return pk;
}

// The same in base64, as people paste it and answers carry it.
inline std::string new_public_key() { return util::base64_encode(new_public_key_bytes()); }

}  // namespace relay::testing
