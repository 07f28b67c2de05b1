#include "plugins/mod.hpp"

#include <fmt/format.h>

namespace relay::plugins {

std::string_view tag(PluginKind kind) {
  switch (kind) {
    case PluginKind::audio: return "audio";
    case PluginKind::filesystem: return "filesystem";
    case PluginKind::hue: return "hue";
    case PluginKind::opencode_acp: return "opencode_acp";
    case PluginKind::shell: return "shell";
  }
  return "";
}

std::string_view label(PluginKind kind) {
  switch (kind) {
    case PluginKind::audio: return "Audio";
    case PluginKind::filesystem: return "Filesystem";
    case PluginKind::hue: return "Hue";
    case PluginKind::opencode_acp: return "Coding agent";
    case PluginKind::shell: return "Shell";
  }
  return "";
}

Result<PluginKind> kind_from_str(std::string_view text) {
  for (auto kind : kAllKinds)
    if (tag(kind) == text) return kind;
  return fail(fmt::format("invalid value '{}'", text));
}

std::string_view to_string(PluginState state) {
  switch (state) {
    case PluginState::on: return "on";
    case PluginState::off: return "off";
    case PluginState::needs_mount: return "needs_mount";
  }
  return "";
}

std::string_view state_label(PluginState state) {
  switch (state) {
    case PluginState::on: return "on";
    case PluginState::off: return "off";
    case PluginState::needs_mount: return "on, waiting for a filesystem mount";
  }
  return "";
}

PluginState state_of(PluginKind kind, const config::Config& config) {
  auto mounted = [&](bool enabled) {
    if (!enabled) return PluginState::off;
    return config.filesystem.mounts.empty() ? PluginState::needs_mount : PluginState::on;
  };
  switch (kind) {
    case PluginKind::audio: return config.audio.enabled ? PluginState::on : PluginState::off;
    case PluginKind::hue: return config.hue.enabled ? PluginState::on : PluginState::off;
    case PluginKind::filesystem: return mounted(config.filesystem.enabled);
    case PluginKind::opencode_acp: return mounted(config.opencode_acp.enabled);
    case PluginKind::shell: return mounted(config.shell.enabled);
  }
  return PluginState::off;
}

void set_enabled(PluginKind kind, config::Config& config, bool on) {
  switch (kind) {
    case PluginKind::audio: config.audio.enabled = on; return;
    case PluginKind::filesystem: config.filesystem.enabled = on; return;
    case PluginKind::hue: config.hue.enabled = on; return;
    case PluginKind::opencode_acp: config.opencode_acp.enabled = on; return;
    case PluginKind::shell: config.shell.enabled = on; return;
  }
}

}  // namespace relay::plugins
