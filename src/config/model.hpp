#pragma once
// The settings file as one value: every section, its members and their defaults.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace relay::config {

inline constexpr std::uint32_t kCurrentVersion = 2;

// The coding agent every session runs; written "opencode" or "omp".
enum class AgentKind { Opencode, Omp };

std::string_view to_string(AgentKind kind);
// The value's name, "Opencode" or "Omp".
std::string_view debug_name(AgentKind kind);
// The agent's name in messages for people: "OpenCode" or "Oh My Pi".
std::string_view display_name(AgentKind kind);
// Exactly "opencode" or "omp"; otherwise "'{}' is not an agent; use opencode or omp".
Result<AgentKind> agent_kind_from_str(std::string_view text);

std::string default_host();
std::vector<std::string> default_allowed_origins();
std::vector<std::string> default_acp_args();

struct ServerConfig {
  std::string host = default_host();
  std::uint16_t port = 8080;
  std::vector<std::string> allowed_origins = default_allowed_origins();
  std::optional<std::filesystem::path> tls_cert_path;
  std::optional<std::filesystem::path> tls_key_path;
  bool operator==(const ServerConfig&) const = default;
};

struct HueConfig {
  bool enabled = true;
  bool operator==(const HueConfig&) const = default;
};

struct FilesystemMountConfig {
  std::string name;
  std::filesystem::path path;
  bool read_only = false;
  bool operator==(const FilesystemMountConfig&) const = default;
};

struct FilesystemConfig {
  bool enabled = true;
  std::vector<FilesystemMountConfig> mounts;

  // Every mount in order: name characters, no repeated name, absolute path, existing directory.
  Status validate() const;
  // Removes the first mount of that name and gives it back; "no filesystem mount is named '{}'".
  Result<FilesystemMountConfig> remove_mount(std::string_view name);

  bool operator==(const FilesystemConfig&) const = default;
};

struct AgentCommandConfig {
  std::string command;
  std::vector<std::string> args = default_acp_args();

  static AgentCommandConfig opencode();
  static AgentCommandConfig omp();
  bool operator==(const AgentCommandConfig&) const = default;
};

struct OpenCodeAcpConfig {
  bool enabled = true;
  AgentKind agent = AgentKind::Opencode;
  AgentCommandConfig opencode = AgentCommandConfig::opencode();
  AgentCommandConfig omp = AgentCommandConfig::omp();
  std::uint64_t max_sessions = 32;

  // "opencode_acp.max_sessions must be at least 1" when it is 0.
  Status validate() const;
  // The start command of the configured agent.
  const AgentCommandConfig& selected_command() const { return agent == AgentKind::Omp ? omp : opencode; }
  bool operator==(const OpenCodeAcpConfig&) const = default;
};

struct DynamicConfig {
  bool enabled = false;
  std::optional<std::string> api_base_url;
  std::optional<std::string> websocket_url;
  std::optional<std::string> relay_identity_id;
  std::optional<std::string> connection_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> machine_id;
  std::optional<std::filesystem::path> private_key_path;
  bool operator==(const DynamicConfig&) const = default;
};

// The rule for the hosted service's base URL: a URL that is https, or http to a
// local host. The messages name `dynamic.api_base_url`.
Status check_dynamic_api_base_url(std::string_view api_base_url);

struct AudioConfig {
  bool enabled = true;
  std::uint64_t max_clip_bytes = 16777216;
  std::uint64_t max_concurrent_clips = 8;

  // Clip size 65536 to 16777216 bytes, 1 to 32 clips at once.
  Status validate() const;
  bool operator==(const AudioConfig&) const = default;
};

struct ShellConfig {
  bool enabled = false;
  bool operator==(const ShellConfig&) const = default;
};

struct Config {
  std::uint32_t version = kCurrentVersion;
  ServerConfig server;
  HueConfig hue;
  FilesystemConfig filesystem;
  OpenCodeAcpConfig opencode_acp;
  DynamicConfig dynamic;
  AudioConfig audio;
  ShellConfig shell;

  // The settings of a fresh installation (current version, defaults everywhere).
  static Config defaults() { return Config{}; }

  // Whether the settings may be used or saved; the message of the first failed check.
  Status validate() const;

  bool operator==(const Config&) const = default;
};

// The settings as the file's text (indented JSON, no final line feed);
// "path contains invalid UTF-8 characters" for a path that cannot be written.
Result<std::string> to_text(const Config& config);

// Reads the file's text. Members the records do not have are skipped; a repeated
// member, a wrong type or an out-of-range number is refused with the reader's message.
Result<Config> from_text(std::string_view text);

}  // namespace relay::config
