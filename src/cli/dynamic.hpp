#pragma once
// The `dynamic` command: pairing with the hosted broker and the pairing status.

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

  // Pairs this relay with the hosted service.
  static boost::asio::awaitable<Status> run(DynamicPairCommand command);
};

struct DynamicCommand {
  struct Status {};
  std::variant<DynamicPairCommand, Status> subcommand;

  // Adds `dynamic` ("Manage dynamic relay pairing") with its required subcommand to the root.
  static Definition<DynamicCommand> define(CLI::App& root);
};

// Prints what the settings say about the broker link, as JSON.
boost::asio::awaitable<relay::Status> print_status();

}  // namespace relay::cli::dynamic
