#include "cli/dynamic/status.hpp"

#include <cstdio>

#include "cli/dynamic.hpp"
#include "config/manager.hpp"
#include "json/bind.hpp"

namespace relay::cli::dynamic {
namespace {

json::Value text_or_null(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

}  // namespace

json::Value status_report(const config::DynamicConfig& d) {
  bool configured = d.enabled && d.api_base_url && d.websocket_url && d.relay_identity_id && d.connection_id &&
                    d.workspace_id && d.machine_id && d.private_key_path;
  json::Value out = json::Value::object();
  out["enabled"] = d.enabled;
  out["configured"] = configured;
  out["api_base_url"] = text_or_null(d.api_base_url);
  out["websocket_url"] = text_or_null(d.websocket_url);
  out["workspace_id"] = text_or_null(d.workspace_id);
  out["connection_id"] = text_or_null(d.connection_id);
  out["relay_identity_id"] = text_or_null(d.relay_identity_id);
  out["machine_id"] = text_or_null(d.machine_id);
  out["private_key_configured"] = d.private_key_path.has_value();
  return out;
}

boost::asio::awaitable<relay::Status> print_status() {
  RELAY_CO_TRY(manager, config::ConfigManager::for_default_path());
  RELAY_CO_TRY(config, manager.load());
  std::string text = json::to_pretty(status_report(config.dynamic)) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    co_return fail(Error::last_os_error());
  }
  co_return relay::Status{};
}

}  // namespace relay::cli::dynamic
