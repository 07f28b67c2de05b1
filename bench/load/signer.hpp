#pragma once
// A caller of the signed API: an ed25519 keypair bound to an API key, and
// ready-to-send signed requests, each with a nonce of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "error.hpp"

namespace relay::bench {

// The credentials of one signed request, as header values.
struct SignedHeaders {
  std::string signature;  // base64
  std::string timestamp;
  std::string nonce;
};

class Signer {
 public:
  // A fresh keypair, bound to a new API key in the state database at `state_db`.
  static Result<Signer> create_bound(const std::filesystem::path& state_db);

  // `count` complete HTTP/1.1 GET requests for `path` (no query), signed now;
  // the work is spread over the machine's cores.
  std::vector<std::string> sign_gets(std::string_view path, std::string_view host, std::size_t count);

  // `count` complete HTTP/1.1 requests of `method` for `path` (no query) with
  // `body` as JSON, signed now, each with a nonce of its own.
  std::vector<std::string> sign_with_body(std::string_view method, std::string_view path, std::string_view body,
                                          std::string_view host, std::size_t count);

  // The signature headers of `count` GET requests for `path` (no query),
  // signed now, each with a nonce of its own; spread over the machine's cores.
  std::vector<SignedHeaders> sign_get_headers(std::string_view path, std::size_t count);

  const std::string& api_key() const { return api_key_; }

 private:
  Signer() = default;
  SignedHeaders sign(std::string_view method, std::string_view path, std::string_view body_hash, std::string timestamp,
                     std::string nonce) const;
  // Signature headers of `count` requests, signed now, spread over the machine's cores.
  std::vector<SignedHeaders> sign_many(std::string_view method, std::string_view path, std::string_view body,
                                       std::size_t count);

  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
  std::string api_key_;
  std::string nonce_prefix_;  // random per signer, so runs never share nonces
  std::uint64_t issued_ = 0;  // nonces handed out so far
};

// A plain GET request for `path`, with no credentials.
std::string plain_get(std::string_view path, std::string_view host);

}  // namespace relay::bench
