#pragma once
// The settings people read and change one at a time: 18 dotted keys, each
// standing for one field of the settings, with its value text, the rule that
// reads a typed text, its default, and the six sections that group them.
// Works on a configuration in memory; never loads, validates or saves.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "error.hpp"
#include "plugins/mod.hpp"

namespace relay::cli::config::keys {

class ConfigKey;

// The groups of `config show` and the settings editor, in display order.
class Section {
 public:
  enum Id : std::uint8_t { Plugins, Mounts, Server, CodingAgent, Audio, Dynamic };
  constexpr Section(Id id) : id_(id) {}  // NOLINT: a section is its id

  static const std::array<Section, 6> ALL;

  constexpr Id id() const { return id_; }
  // "Plugins", "Mounts", "Server", "Coding agent", "Audio", "Dynamic".
  std::string_view title() const;
  // The keys shown in the section, in key order; none for Mounts and Dynamic
  // (their users show the mounts and the broker link instead).
  std::vector<ConfigKey> keys() const;

  constexpr bool operator==(const Section&) const = default;

 private:
  Id id_;
};

inline constexpr std::array<Section, 6> Section::ALL{Plugins, Mounts, Server, CodingAgent, Audio, Dynamic};

class ConfigKey {
 public:
  enum Id : std::uint8_t {
    HueEnabled,
    FilesystemEnabled,
    OpencodeAcpEnabled,
    AudioEnabled,
    ShellEnabled,
    ServerHost,
    ServerPort,
    ServerAllowedOrigins,
    ServerTlsCertPath,
    ServerTlsKeyPath,
    OpencodeAcpAgent,
    OpencodeAcpOpencodeCommand,
    OpencodeAcpOpencodeArgs,
    OpencodeAcpOmpCommand,
    OpencodeAcpOmpArgs,
    OpencodeAcpMaxSessions,
    AudioMaxClipBytes,
    AudioMaxConcurrentClips,
  };
  constexpr ConfigKey(Id id) : id_(id) {}  // NOLINT: a key is its id

  // Every key in its fixed order (the parser's list, and the order within sections).
  static const std::array<ConfigKey, 18> ALL;

  constexpr Id id() const { return id_; }
  // The dotted name, the path of the field in the settings file ("server.port").
  std::string_view name() const;
  // One sentence for people: the parser's help for the key and the editor's help line.
  std::string_view description() const;
  Section section() const;
  // For the five keys of the Plugins section, the plugin whose switch the key is.
  std::optional<plugins::PluginKind> plugin() const;

  // The field as text: "true"/"false"; text as stored; plain decimal; list
  // elements joined by "," without spaces; a path, or empty for none; "opencode"/"omp".
  std::string value(const relay::config::Config& config) const;
  // Reads `text` by the key's form and writes only the key's field. Refused:
  // "{name} is on or off; '{text}' is neither", "{name} takes a whole number;
  // '{text}' is not one ({reason})", "{name}: '{text}' is not an agent; use
  // opencode or omp" (the text trimmed); the configuration is then unchanged.
  // Checks form only: ranges belong to the settings' validation.
  Status set(relay::config::Config& config, std::string_view text) const;
  // Puts the key's field back to its value in a fresh installation's settings.
  void reset(relay::config::Config& config) const;

  constexpr bool operator==(const ConfigKey&) const = default;

 private:
  Id id_;
};

inline constexpr std::array<ConfigKey, 18> ConfigKey::ALL{
    HueEnabled,           FilesystemEnabled,          OpencodeAcpEnabled,      AudioEnabled,
    ShellEnabled,         ServerHost,                 ServerPort,              ServerAllowedOrigins,
    ServerTlsCertPath,    ServerTlsKeyPath,           OpencodeAcpAgent,        OpencodeAcpOpencodeCommand,
    OpencodeAcpOpencodeArgs, OpencodeAcpOmpCommand,   OpencodeAcpOmpArgs,      OpencodeAcpMaxSessions,
    AudioMaxClipBytes,    AudioMaxConcurrentClips,
};

// A switch: "true" or "false" exactly, or "on"/"off" in any ASCII letter case,
// after trimming white space; else "{name} is on or off; '{trimmed}' is neither".
Result<bool> parse_switch(std::string_view name, std::string_view text);

// An agent: "opencode" or "omp" exactly, after trimming white space; else
// "{name}: '{trimmed}' is not an agent; use opencode or omp".
Result<relay::config::AgentKind> parse_agent(std::string_view name, std::string_view text);

}  // namespace relay::cli::config::keys
