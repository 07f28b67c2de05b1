#pragma once
// The `key` command: create, list and revoke the key bindings of the API.

#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"
#include "error.hpp"

namespace relay::cli::keys {

struct KeysCommand {
  struct Create {
    std::optional<std::string> name;  // -n/--name; required unless public_key_stdin
    bool public_key_stdin = false;    // --public-key-stdin
    std::string format = "table";     // -f/--format; exactly "json" selects JSON
  };
  struct List {
    std::string format = "table";
  };
  struct Revoke {
    std::string id;
  };
  std::variant<Create, List, Revoke> subcommand;

  // Adds `key` ("Manage API keys") with its required subcommand to the root.
  static Definition<KeysCommand> define(CLI::App& root);

  // Runs the chosen subcommand on the key store.
  static boost::asio::awaitable<Status> run(KeysCommand command);
};

}  // namespace relay::cli::keys
