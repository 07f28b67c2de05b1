#include "cli/dynamic/identity_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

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

// Creates `path` and writes the key; errors name `shown` (the file the user knows).
Status write_key_file(const std::filesystem::path& path, std::string_view encoded_seed,
                      const std::filesystem::path& shown);

}  // namespace

PendingIdentityKey::PendingIdentityKey(std::filesystem::path path, std::filesystem::path pending_path,
                                       std::string public_key)
    : path_(std::move(path)), pending_path_(std::move(pending_path)), public_key_(std::move(public_key)) {}

PendingIdentityKey::PendingIdentityKey(PendingIdentityKey&& other) noexcept
    : path_(std::move(other.path_)),
      pending_path_(std::move(other.pending_path_)),
      public_key_(std::move(other.public_key_)),
      settled_(other.settled_) {
  other.settled_ = true;
}

PendingIdentityKey::~PendingIdentityKey() {
  if (settled_) return;
  std::error_code ec;
  std::filesystem::remove(pending_path_, ec);
}

Status PendingIdentityKey::install() {
  if (auto moved = platform::replace_file(pending_path_, path_); !moved) {
    return fail(std::move(moved.error())
                    .context(fmt::format("failed to move private key file into place: {}", path_.string())));
  }
  settled_ = true;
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
  std::filesystem::path path = folder / kIdentityKeyFileName;
  // A random suffix and an exclusive create: the name is never one that
  // already exists, so nothing (not even a link) is written through.
  std::filesystem::path pending = folder / fmt::format("{}.{}.tmp", kIdentityKeyFileName, util::random_id(12));
  RELAY_CHECK(write_key_file(pending, encoded, path));
  return PendingIdentityKey(std::move(path), std::move(pending), util::base64_encode(public_key));
}

Status write_private_key(const std::filesystem::path& path, std::string_view encoded_seed) {
  return write_key_file(path, encoded_seed, path);
}

namespace {

Status write_key_file(const std::filesystem::path& path, std::string_view encoded_seed,
                      const std::filesystem::path& shown) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(Error::last_os_error().context(fmt::format("failed to create private key file: {}", shown.string())));
  }
  Status written = [&]() -> Status {
    // The umask may only have narrowed the mode; make it exactly owner read/write.
    if (::fchmod(fd, 0600) != 0) return fail(Error::last_os_error());
    RELAY_CHECK(platform::write_all(fd, encoded_seed));
    RELAY_CHECK(platform::write_all(fd, "\n"));
    if (::fsync(fd) != 0) return fail(Error::last_os_error());
    return {};
  }();
  if (::close(fd) != 0 && written) written = fail(Error::last_os_error());
  if (!written) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  return written;
}

}  // namespace

}  // namespace relay::cli::dynamic
