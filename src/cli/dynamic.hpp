#pragma once
// The `dynamic` command: pairing with the hosted broker and the pairing status.
// The pairing steps are in cli/dynamic/pair.hpp, the exchange with the hosted
// service in cli/dynamic/pairing.hpp, the identity key in cli/dynamic/identity_key.hpp.

#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"
#include "error.hpp"

namespace relay::cli::dynamic {

// How `dynamic pair` prints its result: "human" (default) or "json".
enum class PairOutputFormat { human, json };

struct DynamicPairCommand {
  std::string pairing_code;           // positional PAIRING_CODE, sent unchanged
  std::string api_base_url;           // --api-base-url, required
  std::optional<std::string> label;   // --label
  PairOutputFormat format = PairOutputFormat::human;  // --format

  // Pairs this relay with the hosted service: refuses a base URL that is
  // neither https nor http to a local host, then loads the settings, makes a
  // new identity key, sends the pairing request, saves the new `dynamic`
  // section, stores the operation key and moves the new key into place; prints
  // the summary. A failure leaves the earlier key file and `dynamic` section.
  static boost::asio::awaitable<Status> run(DynamicPairCommand command);
};

struct DynamicCommand {
  struct Status {};
  std::variant<DynamicPairCommand, Status> subcommand;

  // Adds `dynamic` ("Manage dynamic relay pairing") with its required subcommand to the root.
  static Definition<DynamicCommand> define(CLI::App& root);
};

// Loads the settings (creating a missing file) and prints `status_report` of
// their `dynamic` section as indented JSON.
boost::asio::awaitable<relay::Status> print_status();

}  // namespace relay::cli::dynamic
