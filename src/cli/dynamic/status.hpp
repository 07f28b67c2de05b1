#pragma once
// `dynamic status`: what the settings say about the broker link.

#include "config/model.hpp"
#include "json/reader.hpp"

namespace relay::cli::dynamic {

// {"enabled", "configured", "api_base_url", "websocket_url", "workspace_id",
// "connection_id", "relay_identity_id", "machine_id", "private_key_configured"}.
// `configured` needs the link enabled and all seven settings present (an empty
// text counts as present). The key file's path is neither shown nor looked at.
json::Value status_report(const config::DynamicConfig& dynamic);

}  // namespace relay::cli::dynamic
