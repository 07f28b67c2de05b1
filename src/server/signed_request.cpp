#include "server/signed_request.hpp"

namespace relay::server {

std::optional<SignedHeaders> read_signed_headers(const http::Headers& headers) {
  auto authorization = headers.find_valid("authorization");
  if (!authorization || !authorization->starts_with("Bearer ") || authorization->size() == 7) return std::nullopt;
  auto signature = headers.find_valid("x-relay-signature");
  if (!signature) return std::nullopt;
  auto timestamp = headers.find_valid("x-relay-timestamp");
  if (!timestamp) return std::nullopt;
  std::optional<std::string_view> nonce = headers.find_valid("x-relay-nonce");
  if (nonce && nonce->empty()) nonce.reset();
  return SignedHeaders{authorization->substr(7), *signature, *timestamp, nonce};
}

std::string canonical_request(std::string_view method, std::string_view path, std::string_view query,
                              std::string_view timestamp, std::optional<std::string_view> nonce,
                              std::string_view body_hash_hex) {
  std::string text;
  text.reserve(method.size() + path.size() + query.size() + timestamp.size() + 80);
  text.append(method).append("\n").append(path).append("\n").append(query).append("\n").append(timestamp);
  if (nonce) text.append("\n").append(*nonce);
  text.append("\n").append(body_hash_hex);
  return text;
}

bool outside_window(std::int64_t a, std::int64_t b, std::uint64_t window) {
  // Unsigned arithmetic gives the exact distance: it is below 2^64 for any two values.
  std::uint64_t distance = a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                                  : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
  return distance > window;
}

}  // namespace relay::server
