#pragma once
// The cross-origin policy of the API: any origin, or an exact list of origins.

#include <string>
#include <vector>

#include "http/router.hpp"

namespace relay::server {

// Builds the policy from `server.allowed_origins` (logging which one it chose):
// an empty list, or one without a usable entry, allows every origin.
http::Layer build_cors_layer(const std::vector<std::string>& allowed_origins);

}  // namespace relay::server
