#pragma once
// The relay's identity towards the broker: an Ed25519 key whose seed lives in
// the identity key file, and the signature over a login challenge.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "dynamic_connector/messages.hpp"
#include "error.hpp"

namespace relay::dynamic_connector {

// An Ed25519 signing key. Move-only; its secret bytes are wiped when it is destroyed.
class SigningKey {
 public:
  // The key of a 32-byte seed.
  static SigningKey from_seed(const std::array<std::uint8_t, 32>& seed);

  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  // The public half (32 bytes).
  std::array<std::uint8_t, 32> public_key() const;
  // The 64-byte signature of `message` (plain Ed25519).
  std::array<std::uint8_t, 64> sign(std::string_view message) const;

 private:
  SigningKey() = default;
  std::array<std::uint8_t, 64> secret_{};  // seed followed by the public key
};

// Reads the identity key file: padded standard base64 of a 32-byte seed,
// surrounded by optional white space.
Result<SigningKey> load_identity_key(const std::filesystem::path& path);

// The six lines that are signed: the two configured ids and the four challenge texts.
std::string challenge_string(std::string_view relay_identity_id, std::string_view machine_id,
                             const Challenge& challenge);

// The base64 (padded, 88 characters) signature over the challenge string.
std::string sign_challenge(const SigningKey& key, std::string_view relay_identity_id,
                           std::string_view machine_id, const Challenge& challenge);

}  // namespace relay::dynamic_connector
