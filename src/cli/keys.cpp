#include "cli/keys.hpp"

#include <memory>

#include <CLI/CLI.hpp>

#include "cli/args.hpp"

namespace relay::cli::keys {
namespace {

struct Parsed {
  KeysCommand::Create create;
  KeysCommand::List list;
  KeysCommand::Revoke revoke;
};

void add_format(CLI::App& app, std::string& out) {
  app.add_option("-f,--format", out, "Output format (table or json)")->type_name("FORMAT")->default_str("table");
}

}  // namespace

Definition<KeysCommand> KeysCommand::define(CLI::App& root) {
  auto* app = root.add_subcommand("key", "Manage API keys");
  app->require_subcommand(1);
  auto parsed = std::make_shared<Parsed>();

  auto* create = app->add_subcommand("create", "Create a new authorized binding from a Tamsek public key");
  auto* name = create->add_option("-n,--name", parsed->create.name, "Human-readable name")->type_name("NAME");
  auto* from_stdin = args::add_flag(*create, "--public-key-stdin", parsed->create.public_key_stdin,
                                      "Read the Tamsek public key from stdin without prompting");
  add_format(*create, parsed->create.format);
  create->callback([name, from_stdin] {
    if (name->count() == 0 && from_stdin->count() == 0) throw CLI::RequiredError("--name");
  });

  auto* list = app->add_subcommand("list", "List all authorized key bindings");
  add_format(*list, parsed->list.format);

  auto* revoke = app->add_subcommand("revoke", "Revoke an authorized key binding by id");
  revoke->add_option("ID", parsed->revoke.id, "Binding ID to revoke")->type_name("")->required();

  return {app, [app, create, list, parsed]() -> KeysCommand {
            if (app->got_subcommand(create)) return {parsed->create};
            if (app->got_subcommand(list)) return {parsed->list};
            return {parsed->revoke};
          }};
}

boost::asio::awaitable<Status> KeysCommand::run(KeysCommand) {
  co_return fail("the key command is not available in this build yet");
}

}  // namespace relay::cli::keys
