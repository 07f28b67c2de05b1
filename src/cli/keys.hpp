#pragma once
// The `key` command: create, list and revoke the key bindings of the API.
// It works on the state database directly; a running server sees the change
// from its next request on.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "auth/key_store.hpp"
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

  // Opens the key store (creating folder and database), runs the subcommand
  // ("stdin" for a create without a name) and closes the store.
  static boost::asio::awaitable<Status> run(KeysCommand command);

  // Reads the public key (after the prompt unless `public_key_stdin`), binds a
  // new API key to it and prints the binding with the key, the only time the
  // key is ever shown. The key is read before the name is checked.
  static boost::asio::awaitable<Status> create_key(const auth::KeyStore& store, std::string name,
                                                   bool public_key_stdin, std::string format);

  // Prints every binding, newest first: a table, or pretty JSON for "json".
  static boost::asio::awaitable<Status> list_keys(const auth::KeyStore& store, std::string format);

  // Revokes the active binding with exactly this id; "Key binding not found or
  // already revoked: {id}" when there is none.
  static boost::asio::awaitable<Status> revoke_key(const auth::KeyStore& store, std::string id);
};

// Writes `text` to standard output and flushes it, then reads as
// read_public_key_from_stdin does.
Result<std::string> prompt(std::string_view text);

// The first line of standard input (up to and including the first line feed,
// or to its end), trimmed of white space; may be empty. Nothing after that
// line is consumed. Input that is not UTF-8 is an error.
Result<std::string> read_public_key_from_stdin();

}  // namespace relay::cli::keys
