#pragma once
// The exchange with the hosted service's pairing API: one POST of the code, the
// machine and the new public key; the answer names the broker link and the
// operation key. The answer's API key is a secret: nothing here prints or logs it.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"

namespace relay::cli::dynamic {

// The key binding that lets the hosted service's signed requests through.
struct OperationAuth {
  std::string api_key;               // secret; stored only as its hash
  std::string workspace_public_key;  // standard base64 of a 32-byte Ed25519 public key
  std::string key_name;
};

// A successful answer. Every member is required; unknown members are ignored.
struct PairResponse {
  std::string workspace_id;
  std::string connection_id;
  std::string relay_identity_id;
  std::string websocket_url;
  OperationAuth operation_auth;
};

// Reads a success body: "missing field `workspace_id` at line 1 column 2",
// "invalid type: ..., expected struct PairResponse ...", and the like.
Result<PairResponse> parse_pair_response(std::string_view body);

// `api_base_url` without its trailing '/' characters, then "/api/relay/dynamic/pair".
std::string pair_url(std::string_view api_base_url);

// Pairing hands out a full-access key, so it is refused for a base URL that the
// settings check would refuse as "dynamic.api_base_url must use https unless
// host is localhost". A text that is no URL passes: sending to it fails anyway.
Status check_pairing_base_url(std::string_view api_base_url);

// Sends the pairing request (no time-out, certificates verified, redirects not
// followed) and reads the answer. "failed to complete dynamic relay pairing"
// when nothing is answered, "Pairing failed ({status}): {message}" for a status
// outside 200-299, "failed to parse dynamic relay pairing response" for a
// success body that does not read.
boost::asio::awaitable<Result<PairResponse>> complete_pairing(std::string api_base_url, std::string pairing_code,
                                                              std::string machine_id, std::optional<std::string> label,
                                                              std::string public_key);

// The message to show for a refusal's body: a non-blank string at
// "/error/message", else a non-blank top-level "message", else the body itself.
std::string pairing_error_message(std::string_view body);

// A body as text in the character set that `content_type` names (UTF-8 when it
// names none or one unknown here); undecodable bytes become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace relay::cli::dynamic
