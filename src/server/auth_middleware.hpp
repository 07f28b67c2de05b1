#pragma once
// Signed-request authentication in front of every API route.
//
// A caller presents its API key ("Authorization: Bearer <key>") and signs the
// canonical text of the request with the ed25519 key bound to it:
//   method \n path \n query \n timestamp [\n nonce] \n sha256-hex(body)
// where the body hash covers POST, PUT and PATCH bodies only. Refusals are bare
// statuses: 400 malformed, 401 not authenticated, 500 lookup failure.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace relay::state {
class SharedState;
}

namespace relay::server {

// The text a request is signed over.
std::string canonical_request(std::string_view method, std::string_view path, std::string_view query,
                              std::string_view timestamp, std::optional<std::string_view> nonce,
                              std::string_view body_hash_hex);

// True when `a` and `b` are more than 300 seconds apart (exact for every pair of values).
bool outside_window(std::int64_t a, std::int64_t b);

// The layer that checks every request before it reaches a route.
http::Layer auth_middleware(std::shared_ptr<state::SharedState> state);

}  // namespace relay::server
