#pragma once
// Signed-request authentication in front of every API route.
//
// A caller presents its API key ("Authorization: Bearer <key>") and signs the
// canonical text of the request with the ed25519 key bound to it:
//   method \n path \n query \n timestamp [\n nonce] \n sha256-hex(body)
// where the body hash covers POST, PUT and PATCH bodies only. Refusals are bare
// statuses: 400 malformed, 401 not authenticated, 500 lookup failure (503 with
// Retry-After when the lookup lacked descriptors or memory).
//
// What the head decided is decided again once a body is in, however long it
// took: the binding is looked up anew before the signature is verified (a key
// revoked or replaced meanwhile is refused 401), and the replay cache is
// pruned by the clock as it is then, while the request's own second is held
// for it from before its window check until its key is stored. A request
// passed on carries the id of the binding that signed it (key_binding_id).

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
