#include "cli/dynamic/identity_key.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

#include "platform/files.hpp"
#include "util/base64.hpp"
#include "util/random.hpp"

namespace relay::cli::dynamic {
namespace {

// Wipes a secret's bytes when it goes out of scope, whichever way it leaves.
template <class T>
struct Wipe {
  T& secret;
  ~Wipe() { sodium_memzero(secret.data(), secret.size()); }
};

// Writes the key into a file just made; errors name `shown` (the file the user knows).
Status write_key_file(Result<platform::NewFile> file, std::string_view encoded_seed,
                      const std::filesystem::path& shown);

}  // namespace

PendingIdentityKey::PendingIdentityKey(platform::TempFile pending, std::string public_key)
    : pending_(std::move(pending)), public_key_(std::move(public_key)) {}

Status PendingIdentityKey::install() {
  if (auto moved = pending_.replace_target(); !moved) {
    return fail(std::move(moved.error())
                    .context(fmt::format("failed to move private key file into place: {}", path().string())));
  }
  return {};
}

Result<PendingIdentityKey> create_identity_keypair(const std::filesystem::path& folder) {
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  Wipe<decltype(seed)> wipe_seed{seed};
  Wipe<decltype(secret)> wipe_secret{secret};
  util::random_bytes(seed);  // also initialises libsodium
  crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());

  std::string encoded = util::base64_encode(seed);
  Wipe<std::string> wipe_encoded{encoded};
  // A name of its own, made exclusively: nothing (not even a link) is written through.
  platform::TempFile pending(folder / kIdentityKeyFileName);
  RELAY_CHECK(write_key_file(pending.create(), encoded, pending.target()));
  return PendingIdentityKey(std::move(pending), util::base64_encode(public_key));
}

Status write_private_key(const std::filesystem::path& path, std::string_view encoded_seed) {
  return write_key_file(platform::NewFile::create(path), encoded_seed, path);
}

namespace {

Status write_key_file(Result<platform::NewFile> file, std::string_view encoded_seed,
                      const std::filesystem::path& shown) {
  if (!file)
    return fail(std::move(file.error()).context(fmt::format("failed to create private key file: {}", shown.string())));
  // A file not finished is removed as it is dropped.
  RELAY_CHECK(file->write(encoded_seed));
  RELAY_CHECK(file->write("\n"));
  return file->finish();
}

}  // namespace

}  // namespace relay::cli::dynamic
