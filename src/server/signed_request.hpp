#pragma once
// What a signed request carries in its headers, and the text it is signed over:
//   method \n path \n query \n timestamp [\n nonce] \n sha256-hex(body)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace relay::server {

// The signing headers of a request, each the first field of its name and a
// valid header value (so none holds a line end); views into the headers.
struct SignedHeaders {
  std::string_view api_key;               // after "Bearer ", never empty
  std::string_view signature;             // "x-relay-signature", as sent
  std::string_view timestamp;             // "x-relay-timestamp", as sent
  std::optional<std::string_view> nonce;  // "x-relay-nonce"; none when missing or empty
};

// The signing headers, or none when the key, the signature or the timestamp is
// missing or not a valid header value (the request is not authenticated).
std::optional<SignedHeaders> read_signed_headers(const http::Headers& headers);

// The text a request is signed over.
std::string canonical_request(std::string_view method, std::string_view path, std::string_view query,
                              std::string_view timestamp, std::optional<std::string_view> nonce,
                              std::string_view body_hash_hex);

// True when `a` and `b` are more than `window` seconds apart (exact for every pair of values).
bool outside_window(std::int64_t a, std::int64_t b, std::uint64_t window = 300);

}  // namespace relay::server
