#include "cli/keys.hpp"

#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/args.hpp"
#include "cli/mod.hpp"
#include "json/bind.hpp"
#include "logging.hpp"
#include "util/base64.hpp"
#include "util/quote.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace relay::cli::keys {
namespace {

constexpr const char* kTarget = "quorvane_relay::cli::keys";
constexpr std::string_view kPrompt = "Paste Tamsek public key: ";

struct Parsed {
  KeysCommand::Create create;
  KeysCommand::List list;
  KeysCommand::Revoke revoke;
};

void add_format(CLI::App& app, std::string& out) {
  app.add_option("-f,--format", out, "Output format (table or json)")->type_name("FORMAT")->default_str("table");
}

// Left-aligned in `width` characters; a longer text is kept whole.
std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t length = util::utf8_length(text);
  if (length < width) out.append(width - length, ' ');
  return out;
}

std::string json_time(util::UtcTime t) { return util::format_rfc3339(t, util::TimeStyle::z_auto); }

std::string created_text(const auth::CreatedKeyBinding& created, std::string_view public_key, bool json) {
  const auth::AuthorizedKeyBinding& b = created.binding;
  if (json) {
    json::Value out = json::Value::object();
    out["id"] = b.id;
    out["name"] = b.name;
    out["api_key"] = created.api_key;
    out["api_key_hash"] = b.api_key_hash;
    out["public_key"] = std::string(public_key);
    out["created_at"] = json_time(b.created_at);
    out["revoked_at"] = nullptr;
    return json::to_compact(out) + "\n";
  }
  auto line = [](std::string_view label, std::string_view value) {
    return fmt::format("{:<16}{}\n", fmt::format("  {}:", label), value);
  };
  return "\nCreated authorized key binding:\n\n" + line("ID", b.id) + line("Name", b.name) +
         line("API Key", created.api_key) + line("API Key Hash", b.api_key_hash) + line("Public Key", public_key) +
         "\n";
}

std::string list_json(const std::vector<auth::AuthorizedKeyBinding>& bindings) {
  json::Value out = json::Value::array();
  for (const auto& b : bindings) {
    json::Value item = json::Value::object();
    item["id"] = b.id;
    item["name"] = b.name;
    item["api_key_hash"] = b.api_key_hash;
    item["public_key"] = util::base64_encode(b.public_key.bytes());
    item["created_at"] = json_time(b.created_at);
    item["revoked_at"] = b.revoked_at ? json::Value(json_time(*b.revoked_at)) : json::Value(nullptr);
    out.push_back(std::move(item));
  }
  return json::to_pretty(out) + "\n";
}

std::string list_table(const std::vector<auth::AuthorizedKeyBinding>& bindings) {
  if (bindings.empty()) return "No authorized key bindings found.\n";
  auto row = [](std::string_view id, std::string_view name, std::string_view hash, std::string_view created,
                std::string_view revoked) {
    return fmt::format("{} {} {} {} {}\n", pad(id, 12), pad(name, 20), pad(hash, 20), pad(created, 20), revoked);
  };
  std::string out = "\n" + row("ID", "Name", "API Key Hash", "Created At", "Revoked") + std::string(95, '-') + "\n";
  for (const auto& b : bindings) {
    out += row(b.id, b.name, b.api_key_hash.substr(0, 16) + "...", util::format_utc_seconds(b.created_at),
               b.revoked_at ? "Yes" : "No");
  }
  return out + "\n";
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

boost::asio::awaitable<Status> KeysCommand::run(KeysCommand command) {
  RELAY_CO_TRY(store, co_await open_key_store());
  if (auto* create = std::get_if<Create>(&command.subcommand)) {
    co_return co_await create_key(store, create->name.value_or("stdin"), create->public_key_stdin,
                                  std::move(create->format));
  }
  if (auto* list = std::get_if<List>(&command.subcommand)) co_return co_await list_keys(store, std::move(list->format));
  co_return co_await revoke_key(store, std::move(std::get<Revoke>(command.subcommand).id));
}

boost::asio::awaitable<Status> KeysCommand::create_key(const auth::KeyStore& store, std::string name,
                                                       bool public_key_stdin, std::string format) {
  RELAY_CO_TRY(public_key, public_key_stdin ? read_public_key_from_stdin() : prompt(kPrompt));
  RELAY_CO_TRY(created, co_await store.create_key_binding(name, public_key));
  RELAY_CO_CHECK(write_stdout(created_text(created, public_key, format == "json")));
  // Never the API key: it exists only in what was just printed.
  RELAY_INFO(kTarget, fmt::format("Created authorized key binding: {} ({})", created.binding.id, name));
  co_return Status{};
}

boost::asio::awaitable<Status> KeysCommand::list_keys(const auth::KeyStore& store, std::string format) {
  RELAY_CO_TRY(bindings, co_await store.list_key_bindings());
  co_return write_stdout(format == "json" ? list_json(bindings) : list_table(bindings));
}

boost::asio::awaitable<Status> KeysCommand::revoke_key(const auth::KeyStore& store, std::string id) {
  RELAY_CO_TRY(revoked, co_await store.revoke_key_binding(id));
  if (!revoked) co_return fail(fmt::format("Key binding not found or already revoked: {}", id));
  RELAY_CO_CHECK(write_stdout(fmt::format("Revoked key binding: {}\n", id)));
  RELAY_INFO(kTarget, fmt::format("Revoked key binding: {}", id));
  co_return Status{};
}

Result<std::string> prompt(std::string_view text) { return cli::prompt(text); }

Result<std::string> read_public_key_from_stdin() { return read_trimmed_line(); }

}  // namespace relay::cli::keys
