#include "config/model.hpp"

#include <fmt/format.h>

#include "config/json_binding.hpp"

#ifndef RELAY_ORIGIN_LOCAL_DEV
#define RELAY_ORIGIN_LOCAL_DEV "http://localhost:8081"
#endif
#ifndef RELAY_ORIGIN_HOSTED
#define RELAY_ORIGIN_HOSTED "https://app.tamsek.com"
#endif
#ifndef RELAY_ORIGIN_SITE
#define RELAY_ORIGIN_SITE "https://quorvane.com"
#endif

namespace relay::config {

std::string_view to_string(AgentKind kind) { return kind == AgentKind::Omp ? "omp" : "opencode"; }

std::string_view debug_name(AgentKind kind) { return kind == AgentKind::Omp ? "Omp" : "Opencode"; }
std::string_view display_name(AgentKind kind) { return kind == AgentKind::Omp ? "Oh My Pi" : "OpenCode"; }

Result<AgentKind> agent_kind_from_str(std::string_view text) {
  if (text == "opencode") return AgentKind::Opencode;
  if (text == "omp") return AgentKind::Omp;
  return fail(fmt::format("'{}' is not an agent; use {} or {}", text, to_string(AgentKind::Opencode),
                          to_string(AgentKind::Omp)));
}

std::string default_host() { return "127.0.0.1"; }

std::vector<std::string> default_allowed_origins() {
  return {RELAY_ORIGIN_LOCAL_DEV, RELAY_ORIGIN_HOSTED, RELAY_ORIGIN_SITE};
}

std::vector<std::string> default_acp_args() { return {"acp"}; }

AgentCommandConfig AgentCommandConfig::opencode() { return {"opencode", default_acp_args()}; }

AgentCommandConfig AgentCommandConfig::omp() { return {"omp", default_acp_args()}; }

Result<std::string> to_text(const Config& config) {
  RELAY_TRY(value, json::to_value(config));
  return json::to_pretty(value);
}

Result<Config> from_text(std::string_view text) {
  auto config = json::from_text<Config>(text);
  if (!config) return fail(json::to_error(config.error()));
  return std::move(*config);
}

}  // namespace relay::config
