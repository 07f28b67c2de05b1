#pragma once
// The relay's identity key as pairing makes it: a fresh Ed25519 seed written to
// a temporary file beside "dynamic-relay-ed25519.key", moved over that file
// only once the pairing that announced its public key has succeeded. Until
// then an earlier key file stays as it was.

#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"
#include "platform/files.hpp"

namespace relay::cli::dynamic {

// The identity key file's name in the configuration folder.
inline constexpr std::string_view kIdentityKeyFileName = "dynamic-relay-ed25519.key";

// A new key not yet in its place. Dropping it removes the temporary file
// unless `install` moved it into place.
class PendingIdentityKey {
 public:
  PendingIdentityKey(platform::TempFile pending, std::string public_key);
  PendingIdentityKey(PendingIdentityKey&& other) noexcept = default;
  PendingIdentityKey& operator=(PendingIdentityKey&&) = delete;
  PendingIdentityKey(const PendingIdentityKey&) = delete;
  PendingIdentityKey& operator=(const PendingIdentityKey&) = delete;

  // Where the key goes: <folder>/dynamic-relay-ed25519.key.
  const std::filesystem::path& path() const { return pending_.target(); }
  // The temporary file that holds it meanwhile.
  const std::filesystem::path& pending_path() const { return pending_.path(); }
  // Standard base64 (padded, 44 characters) of the 32-byte public key.
  const std::string& public_key() const { return public_key_; }

  // Renames the temporary file over the key file (replacing an earlier one) and
  // flushes the folder. "failed to move private key file into place: {path}".
  Status install();

 private:
  platform::TempFile pending_;
  std::string public_key_;
};

// Draws a 32-byte seed from the secure random source, derives its public key
// and writes the seed through `write_private_key` to a new temporary file in
// `folder`.
Result<PendingIdentityKey> create_identity_keypair(const std::filesystem::path& folder);

// Creates `path`, which must not exist yet, with mode 0600 (platform::NewFile)
// and writes `encoded_seed` and one line feed, flushed to disk. "failed to
// create private key file: {path}" (cause: the system's error) when it cannot
// be created; the system's error itself when writing fails, the file then
// removed.
Status write_private_key(const std::filesystem::path& path, std::string_view encoded_seed);

}  // namespace relay::cli::dynamic
