#pragma once
// Settings for a relay whose broker link points at a loopback broker, and the
// relay identity key it logs in with.

#include <cstdint>
#include <filesystem>
#include <string>

#include "error.hpp"
#include "load/temp_home.hpp"

namespace relay::bench {

struct IdentityKey {
  std::string seed;        // base64 of the 32-byte ed25519 seed, as the key file holds it
  std::string public_key;  // base64
};

// A fresh ed25519 key pair.
IdentityKey new_identity_key();

// Writes the key file into `home` and a settings file (defaults otherwise)
// that turns the link on towards ws://127.0.0.1:`broker_port`.
Status write_link_settings(const TempHome& home, std::uint16_t broker_port, const IdentityKey& identity);

}  // namespace relay::bench
