#pragma once
// How each settings record reads from and writes to JSON.

#include <array>
#include <tuple>

#include "config/model.hpp"
#include "json/bind.hpp"

namespace relay::json {

template <>
struct Binding<config::AgentKind> {
  static constexpr std::string_view name = "AgentKind";
  static constexpr std::array variants{
      Variant<config::AgentKind>{"opencode", config::AgentKind::Opencode},
      Variant<config::AgentKind>{"omp", config::AgentKind::Omp},
  };
};

template <>
struct Binding<config::ServerConfig> {
  using T = config::ServerConfig;
  static constexpr std::string_view name = "ServerConfig";
  static constexpr auto members = std::tuple{
      member("host", &T::host), member("port", &T::port),
      member("allowed_origins", &T::allowed_origins), member("tls_cert_path", &T::tls_cert_path),
      member("tls_key_path", &T::tls_key_path)};
};

template <>
struct Binding<config::HueConfig> {
  using T = config::HueConfig;
  static constexpr std::string_view name = "HueConfig";
  static constexpr auto members = std::tuple{member("enabled", &T::enabled)};
};

template <>
struct Binding<config::FilesystemMountConfig> {
  using T = config::FilesystemMountConfig;
  static constexpr std::string_view name = "FilesystemMountConfig";
  static constexpr auto members = std::tuple{
      required("name", &T::name), required("path", &T::path), member("read_only", &T::read_only)};
};

template <>
struct Binding<config::FilesystemConfig> {
  using T = config::FilesystemConfig;
  static constexpr std::string_view name = "FilesystemConfig";
  static constexpr auto members = std::tuple{member("enabled", &T::enabled), member("mounts", &T::mounts)};
};

template <>
struct Binding<config::AgentCommandConfig> {
  using T = config::AgentCommandConfig;
  static constexpr std::string_view name = "AgentCommandConfig";
  static constexpr auto members = std::tuple{required("command", &T::command), member("args", &T::args)};
};

template <>
struct Binding<config::OpenCodeAcpConfig> {
  using T = config::OpenCodeAcpConfig;
  static constexpr std::string_view name = "OpenCodeAcpConfig";
  static constexpr auto members = std::tuple{
      member("enabled", &T::enabled), member("agent", &T::agent), member("opencode", &T::opencode),
      member("omp", &T::omp), member("max_sessions", &T::max_sessions)};
};

template <>
struct Binding<config::DynamicConfig> {
  using T = config::DynamicConfig;
  static constexpr std::string_view name = "DynamicConfig";
  static constexpr auto members = std::tuple{
      member("enabled", &T::enabled), member("api_base_url", &T::api_base_url),
      member("websocket_url", &T::websocket_url), member("relay_identity_id", &T::relay_identity_id),
      member("connection_id", &T::connection_id), member("workspace_id", &T::workspace_id),
      member("machine_id", &T::machine_id), member("private_key_path", &T::private_key_path)};
};

template <>
struct Binding<config::AudioConfig> {
  using T = config::AudioConfig;
  static constexpr std::string_view name = "AudioConfig";
  static constexpr auto members = std::tuple{
      member("enabled", &T::enabled), member("max_clip_bytes", &T::max_clip_bytes),
      member("max_concurrent_clips", &T::max_concurrent_clips)};
};

template <>
struct Binding<config::ShellConfig> {
  using T = config::ShellConfig;
  static constexpr std::string_view name = "ShellConfig";
  static constexpr auto members = std::tuple{member("enabled", &T::enabled)};
};

template <>
struct Binding<config::Config> {
  using T = config::Config;
  static constexpr std::string_view name = "Config";
  static constexpr auto members = std::tuple{
      member("version", &T::version), member("server", &T::server), member("hue", &T::hue),
      member("filesystem", &T::filesystem), member("opencode_acp", &T::opencode_acp),
      member("dynamic", &T::dynamic), member("audio", &T::audio), member("shell", &T::shell)};
  // A file without "version" is of the oldest layout; every other member
  // takes the default of a fresh installation.
  static T start() {
    T c;
    c.version = 0;
    return c;
  }
};

}  // namespace relay::json
