#include "auth/keys.hpp"

#include <algorithm>

#include <sodium.h>

#include "util/base64.hpp"
#include "util/digest.hpp"
#include "util/random.hpp"

namespace relay::auth {

namespace {

// libsodium asks to be initialised before any use; it is safe to call from several threads.
void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

}  // namespace

std::string hash_api_key(std::string_view api_key) { return util::sha256_hex(api_key); }

std::string generate_api_key() { return "relay_" + util::random_id(32); }

Result<PublicKey> decode_public_key(std::string_view base64) {
  auto bytes = util::base64_decode(base64);
  if (!bytes) return fail(std::move(bytes).error().context("Invalid base64 encoding for public key"));
  return bytes_to_public_key(*bytes);
}

Result<PublicKey> bytes_to_public_key(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != crypto_core_ed25519_BYTES) return fail("Invalid public key length");
  ensure_sodium();
  PublicKey::Bytes key{};
  std::ranges::copy(bytes, key.begin());
  // Refuses non-canonical encodings, points off the curve, small-order points
  // and points outside the prime-order subgroup.
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1)
    return fail("Invalid public key: not a canonical Ed25519 point of prime order");
  return PublicKey(key);
}

}  // namespace relay::auth
