#pragma once
// Signed-request authentication in front of every API route.
//
// A caller presents its API key ("Authorization: Bearer <key>") and signs the
// canonical text of the request with the ed25519 key bound to it:
//   method \n path \n query \n timestamp [\n nonce] \n sha256-hex(body)
// where the body hash covers POST, PUT and PATCH bodies only. Refusals are bare
// statuses: 400 malformed, 401 not authenticated, 500 lookup failure.

#include <memory>

#include "http/router.hpp"
#include "server/signed_request.hpp"

namespace relay::state {
class SharedState;
}

namespace relay::server {

// The layer that checks every request before it reaches a route.
http::Layer auth_middleware(std::shared_ptr<state::SharedState> state);

}  // namespace relay::server
