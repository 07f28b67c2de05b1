#include "dynamic_connector/identity.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "platform/files.hpp"
#include "util/base64.hpp"
#include "util/quote.hpp"
#include "util/utf8.hpp"

namespace relay::dynamic_connector {

namespace {

// libsodium asks to be initialised before any use; it is safe to call from several threads.
void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

// Overwrites a buffer that held key material before it is freed.
template <class Bytes>
void wipe(Bytes& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace

SigningKey SigningKey::from_seed(const std::array<std::uint8_t, 32>& seed) {
  static_assert(crypto_sign_SEEDBYTES == 32 && crypto_sign_SECRETKEYBYTES == 64 &&
                crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64);
  ensure_sodium();
  SigningKey key;
  std::array<std::uint8_t, 32> public_key{};
  crypto_sign_seed_keypair(public_key.data(), key.secret_.data(), seed.data());
  return key;
}

SigningKey::SigningKey(SigningKey&& other) noexcept : secret_(other.secret_) { wipe(other.secret_); }

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    secret_ = other.secret_;
    wipe(other.secret_);
  }
  return *this;
}

SigningKey::~SigningKey() { wipe(secret_); }

std::array<std::uint8_t, 32> SigningKey::public_key() const {
  std::array<std::uint8_t, 32> out{};
  std::copy(secret_.begin() + 32, secret_.end(), out.begin());
  return out;
}

std::array<std::uint8_t, 64> SigningKey::sign(std::string_view message) const {
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_.data());
  return signature;
}

Result<SigningKey> load_identity_key(const std::filesystem::path& path) {
  const std::string read_failed = fmt::format("failed to read dynamic private key: {}", path.string());
  auto content = platform::read_file(path);
  if (!content) return fail(std::move(content).error().context(read_failed));
  std::string& text = *content;
  if (!util::is_valid_utf8(text)) {
    wipe(text);
    return fail(Error("stream did not contain valid UTF-8").context(read_failed));
  }

  auto decoded = util::base64_decode(util::trim_unicode_space(text));
  wipe(text);
  if (!decoded) return fail(std::move(decoded).error().context("invalid dynamic private key encoding"));
  std::vector<std::uint8_t>& bytes = *decoded;
  if (bytes.size() != 32) {
    wipe(bytes);
    return fail("dynamic private key must be 32 bytes");
  }

  std::array<std::uint8_t, 32> seed{};
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  wipe(bytes);
  SigningKey key = SigningKey::from_seed(seed);
  wipe(seed);
  return key;
}

std::string challenge_string(std::string_view relay_identity_id, std::string_view machine_id,
                             const Challenge& challenge) {
  // Joined exactly as received: no trimming and no line feed after the last line.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", relay_identity_id, machine_id, challenge.session_id,
                     challenge.nonce, challenge.issued_at, challenge.expires_at);
}

std::string sign_challenge(const SigningKey& key, std::string_view relay_identity_id,
                           std::string_view machine_id, const Challenge& challenge) {
  const auto signature = key.sign(challenge_string(relay_identity_id, machine_id, challenge));
  return util::base64_encode(signature);
}

}  // namespace relay::dynamic_connector
