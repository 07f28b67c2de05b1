#pragma once
// The steps of `dynamic pair` around the exchange: what it prints, storing the
// operation key, and putting the earlier settings back.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/dynamic/pairing.hpp"
#include "config/manager.hpp"
#include "error.hpp"
#include "json/reader.hpp"

namespace relay::cli::dynamic {

// What a successful pairing reports (never the API key).
struct PairSummary {
  bool enabled = true;
  std::string workspace_id;
  std::string connection_id;
  std::string relay_identity_id;
  std::string machine_id;
  std::string api_base_url;  // as typed
  std::string websocket_url;
  std::string operation_key_name;
};

// The summary as a JSON object, members in the order above.
json::Value to_json(const PairSummary& summary);

// The "human" text: "Dynamic Relay paired successfully.\n\nConnection: ..."
// ending in "Next: run `quorvane-relay serve` on this machine." (no line feed).
std::string pair_success_message(const PairSummary& summary);

// Imports the operation key as a key binding in the state database
// (name = key_name, API key = api_key, public key = workspace_public_key).
boost::asio::awaitable<Status> store_operation_auth(OperationAuth auth);

// Writes `section` as the `dynamic` section of the settings file as it is now,
// under the settings lock and without validation; the rest of the file stays.
Status put_dynamic_config(const config::ConfigManager& manager, const config::DynamicConfig& section);

// `put_dynamic_config` with the earlier section; "failed to roll back dynamic
// relay config" (cause: the save error).
Status rollback_dynamic_config(const config::ConfigManager& manager, const config::DynamicConfig& kept);

}  // namespace relay::cli::dynamic
