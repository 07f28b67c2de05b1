// `dynamic pair`: check the base URL, load the settings, make a key, pair, save
// the new section, store the operation key, and only then put the new key in
// place. Every failure on the way leaves the earlier key file and (restored
// when already overwritten) the earlier `dynamic` section.
#include "cli/dynamic/pair.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "auth/key_store.hpp"
#include "cli/dynamic.hpp"
#include "cli/dynamic/identity_key.hpp"
#include "cli/mod.hpp"
#include "json/bind.hpp"
#include "util/random.hpp"

namespace relay::cli::dynamic {
namespace {

Status write_stdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return fail(Error::last_os_error());
  }
  return {};
}

std::string new_machine_id() { return "machine_" + util::random_id(16); }

}  // namespace

json::Value to_json(const PairSummary& s) {
  json::Value out = json::Value::object();
  out["enabled"] = s.enabled;
  out["workspace_id"] = s.workspace_id;
  out["connection_id"] = s.connection_id;
  out["relay_identity_id"] = s.relay_identity_id;
  out["machine_id"] = s.machine_id;
  out["api_base_url"] = s.api_base_url;
  out["websocket_url"] = s.websocket_url;
  out["operation_key_name"] = s.operation_key_name;
  return out;
}

std::string pair_success_message(const PairSummary& s) {
  return fmt::format(
      "Dynamic Relay paired successfully.\n\nConnection: {}\nRelay identity: {}\n\nMachine: {}\nBroker websocket: "
      "{}\nOperation key: {}\n\nNext: run `quorvane-relay serve` on this machine.",
      s.connection_id, s.relay_identity_id, s.machine_id, s.websocket_url, s.operation_key_name);
}

boost::asio::awaitable<Status> store_operation_auth(OperationAuth auth) {
  RELAY_CO_TRY(store, co_await auth::KeyStore::open(default_db_path()));
  RELAY_CO_TRY(binding, co_await store.import_key_binding(std::move(auth.key_name), std::move(auth.api_key),
                                                          std::move(auth.workspace_public_key)));
  (void)binding;
  co_return Status{};
}

Status put_dynamic_config(const config::ConfigManager& manager, const config::DynamicConfig& section) {
  auto saved = manager.update_unvalidated([&](config::Config& c) -> Status {
    c.dynamic = section;
    return {};
  });
  if (!saved) return fail(std::move(saved.error()));
  return {};
}

Status rollback_dynamic_config(const config::ConfigManager& manager, const config::DynamicConfig& kept) {
  return with_context(put_dynamic_config(manager, kept), "failed to roll back dynamic relay config");
}

boost::asio::awaitable<Status> DynamicPairCommand::run(DynamicPairCommand command) {
  // First of all: nothing is read or written for a base URL that would carry
  // the pairing code and the answer's API key in the clear.
  RELAY_CO_CHECK(check_pairing_base_url(command.api_base_url));

  RELAY_CO_TRY(folder, ensure_config_dir());
  RELAY_CO_TRY(config_path, config::ConfigManager::default_path());
  config::ConfigManager manager(std::move(config_path));
  RELAY_CO_TRY(config, manager.load());
  const config::DynamicConfig kept = config.dynamic;
  std::string machine_id = kept.machine_id ? *kept.machine_id : new_machine_id();

  RELAY_CO_TRY(key, create_identity_keypair(folder));
  RELAY_CO_TRY(answer, co_await complete_pairing(command.api_base_url, command.pairing_code, machine_id,
                                                 command.label, key.public_key()));

  const config::DynamicConfig paired{
      .enabled = true,
      .api_base_url = command.api_base_url,
      .websocket_url = answer.websocket_url,
      .relay_identity_id = answer.relay_identity_id,
      .connection_id = answer.connection_id,
      .workspace_id = answer.workspace_id,
      .machine_id = machine_id,
      .private_key_path = key.path(),
  };
  RELAY_CO_CHECK(put_dynamic_config(manager, paired));

  PairSummary summary{true,
                      answer.workspace_id,
                      answer.connection_id,
                      answer.relay_identity_id,
                      machine_id,
                      command.api_base_url,
                      answer.websocket_url,
                      answer.operation_auth.key_name};
  Status stored = co_await store_operation_auth(std::move(answer.operation_auth));
  if (!stored) {
    if (auto rolled = rollback_dynamic_config(manager, kept); !rolled) {
      // The saved section names the new key: keep the two together.
      (void)key.install();
      co_return rolled;
    }
    co_return fail(std::move(stored.error()).context("failed to store dynamic operation auth"));
  }
  if (auto installed = key.install(); !installed) {
    RELAY_CO_CHECK(rollback_dynamic_config(manager, kept));
    co_return installed;
  }

  co_return write_stdout(command.format == PairOutputFormat::json ? json::to_pretty(to_json(summary)) + "\n"
                                                                  : pair_success_message(summary) + "\n");
}

}  // namespace relay::cli::dynamic
