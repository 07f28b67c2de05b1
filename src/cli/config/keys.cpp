#include "cli/config/keys.hpp"

#include <cstdlib>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/mod.hpp"
#include "util/decimal.hpp"
#include "util/quote.hpp"

namespace relay::cli::config::keys {
namespace {

namespace settings = relay::config;

struct KeyInfo {
  std::string_view name;
  std::string_view description;
  Section section;
};

// Indexed by ConfigKey::Id.
constexpr KeyInfo kKeys[] = {
    {"hue.enabled", "Control Hue lights, rooms, and scenes through the paired bridge.", Section::Plugins},
    {"filesystem.enabled", "Read and write files inside the configured mounts.", Section::Plugins},
    {"opencode_acp.enabled", "Run coding-agent sessions inside the configured mounts.", Section::Plugins},
    {"audio.enabled", "Play audio clips on this machine's speakers.", Section::Plugins},
    {"shell.enabled", "Run commands with your default shell inside the configured mounts.", Section::Plugins},
    {"server.host", "Address the API binds to. 0.0.0.0 listens on every interface.", Section::Server},
    {"server.port", "Port the API listens on.", Section::Server},
    {"server.allowed_origins", "Comma-separated CORS origins. Empty allows every origin.", Section::Server},
    {"server.tls_cert_path", "TLS certificate file. With a key, the API serves HTTPS.", Section::Server},
    {"server.tls_key_path", "TLS private key file. With a certificate, the API serves HTTPS.", Section::Server},
    {"opencode_acp.agent", "The coding agent every session runs: opencode or omp (Oh My Pi).", Section::CodingAgent},
    {"opencode_acp.opencode.command", "OpenCode executable, by name on PATH or as a full path.",
     Section::CodingAgent},
    {"opencode_acp.opencode.args", "Comma-separated arguments that start OpenCode in ACP mode.",
     Section::CodingAgent},
    {"opencode_acp.omp.command", "Oh My Pi executable, by name on PATH or as a full path.", Section::CodingAgent},
    {"opencode_acp.omp.args", "Comma-separated arguments that start Oh My Pi in ACP mode.", Section::CodingAgent},
    {"opencode_acp.max_sessions",
     "Most coding agents running at once. Sessions stay open until closed. At least 1.", Section::CodingAgent},
    {"audio.max_clip_bytes", "Largest clip accepted, in bytes. 65536 to 16777216.", Section::Audio},
    {"audio.max_concurrent_clips", "Most clips playing at once. 1 to 32.", Section::Audio},
};
static_assert(std::size(kKeys) == ConfigKey::ALL.size());

constexpr std::string_view kTitles[] = {"Plugins", "Mounts", "Server", "Coding agent", "Audio", "Dynamic"};
static_assert(std::size(kTitles) == Section::ALL.size());

const KeyInfo& info(ConfigKey key) { return kKeys[key.id()]; }

// T, or const T when the configuration is read only.
template <class C, class T>
using Like = std::conditional_t<std::is_const_v<C>, const T, T>;

// The key's field in `c`. Its type decides the key's form: bool a switch,
// string a text, the two widths whole numbers, a list, an optional path, the agent.
template <class C>
auto field(ConfigKey key, C& c) {
  using Ref = std::variant<Like<C, bool>*, Like<C, std::string>*, Like<C, std::uint16_t>*,
                           Like<C, std::uint64_t>*, Like<C, std::vector<std::string>>*,
                           Like<C, std::optional<std::filesystem::path>>*, Like<C, settings::AgentKind>*>;
  switch (key.id()) {
    case ConfigKey::HueEnabled: return Ref(&c.hue.enabled);
    case ConfigKey::FilesystemEnabled: return Ref(&c.filesystem.enabled);
    case ConfigKey::OpencodeAcpEnabled: return Ref(&c.opencode_acp.enabled);
    case ConfigKey::AudioEnabled: return Ref(&c.audio.enabled);
    case ConfigKey::ShellEnabled: return Ref(&c.shell.enabled);
    case ConfigKey::ServerHost: return Ref(&c.server.host);
    case ConfigKey::ServerPort: return Ref(&c.server.port);
    case ConfigKey::ServerAllowedOrigins: return Ref(&c.server.allowed_origins);
    case ConfigKey::ServerTlsCertPath: return Ref(&c.server.tls_cert_path);
    case ConfigKey::ServerTlsKeyPath: return Ref(&c.server.tls_key_path);
    case ConfigKey::OpencodeAcpAgent: return Ref(&c.opencode_acp.agent);
    case ConfigKey::OpencodeAcpOpencodeCommand: return Ref(&c.opencode_acp.opencode.command);
    case ConfigKey::OpencodeAcpOpencodeArgs: return Ref(&c.opencode_acp.opencode.args);
    case ConfigKey::OpencodeAcpOmpCommand: return Ref(&c.opencode_acp.omp.command);
    case ConfigKey::OpencodeAcpOmpArgs: return Ref(&c.opencode_acp.omp.args);
    case ConfigKey::OpencodeAcpMaxSessions: return Ref(&c.opencode_acp.max_sessions);
    case ConfigKey::AudioMaxClipBytes: return Ref(&c.audio.max_clip_bytes);
    case ConfigKey::AudioMaxConcurrentClips: return Ref(&c.audio.max_concurrent_clips);
  }
  // Every key has its case above (-Wswitch names one that lacks it); an id
  // outside the list stops the program rather than edit another field.
  std::abort();
}

std::string_view trim(std::string_view text) { return util::trim_unicode_space(text); }

template <std::unsigned_integral T>
Result<T> parse_number(std::string_view name, std::string_view text) {
  auto value = util::read_unsigned(text, std::numeric_limits<T>::max());
  if (!value)
    return fail(fmt::format("{} takes a whole number; '{}' is not one ({})", name, text, util::message(value.error())));
  return static_cast<T>(*value);
}

std::vector<std::string> parse_list(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = text.find(',');
    auto piece = trim(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string_view Section::title() const { return kTitles[id_]; }

std::vector<ConfigKey> Section::keys() const {
  std::vector<ConfigKey> out;
  for (ConfigKey key : ConfigKey::ALL)
    if (key.section() == *this) out.push_back(key);
  return out;
}

std::string_view ConfigKey::name() const { return info(*this).name; }
std::string_view ConfigKey::description() const { return info(*this).description; }
Section ConfigKey::section() const { return info(*this).section; }

std::optional<plugins::PluginKind> ConfigKey::plugin() const {
  switch (id_) {
    case HueEnabled: return plugins::PluginKind::hue;
    case FilesystemEnabled: return plugins::PluginKind::filesystem;
    case OpencodeAcpEnabled: return plugins::PluginKind::opencode_acp;
    case AudioEnabled: return plugins::PluginKind::audio;
    case ShellEnabled: return plugins::PluginKind::shell;
    default: return std::nullopt;
  }
}

Result<bool> parse_switch(std::string_view name, std::string_view text) {
  text = trim(text);
  if (text == "true") return true;
  if (text == "false") return false;
  if (auto word = parse_on_off(text, true)) return *word == OnOff::on;
  return fail(fmt::format("{} is on or off; '{}' is neither", name, text));
}

Result<settings::AgentKind> parse_agent(std::string_view name, std::string_view text) {
  text = trim(text);
  auto kind = settings::agent_kind_from_str(text);
  if (!kind) return fail(fmt::format("{}: {}", name, kind.error().message()));
  return *kind;
}

std::string ConfigKey::value(const settings::Config& config) const {
  return std::visit(
      [](auto* f) -> std::string {
        using T = std::remove_cvref_t<decltype(*f)>;
        if constexpr (std::is_same_v<T, bool>) {
          return *f ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return *f;
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_string(*f);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return fmt::format("{}", fmt::join(*f, ","));
        } else if constexpr (std::is_same_v<T, std::optional<std::filesystem::path>>) {
          return *f ? (*f)->string() : std::string();
        } else {
          return std::string(settings::to_string(*f));
        }
      },
      field(*this, config));
}

Status ConfigKey::set(settings::Config& config, std::string_view text) const {
  const std::string_view name = this->name();
  return std::visit(
      [&](auto* f) -> Status {
        using T = std::remove_cvref_t<decltype(*f)>;
        if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          *f = parse_list(text);  // each element is trimmed, not the whole
          return {};
        } else {
          const std::string_view trimmed = trim(text);
          if constexpr (std::is_same_v<T, bool>) {
            RELAY_TRY(on, parse_switch(name, trimmed));
            *f = on;
          } else if constexpr (std::is_same_v<T, std::string>) {
            *f = std::string(trimmed);
          } else if constexpr (std::is_integral_v<T>) {
            RELAY_TRY(number, parse_number<T>(name, trimmed));
            *f = number;
          } else if constexpr (std::is_same_v<T, std::optional<std::filesystem::path>>) {
            if (trimmed.empty()) f->reset();
            else *f = std::filesystem::path(std::string(trimmed));
          } else {
            RELAY_TRY(kind, parse_agent(name, trimmed));
            *f = kind;
          }
          return {};
        }
      },
      field(*this, config));
}

void ConfigKey::reset(settings::Config& config) const {
  settings::Config defaults = settings::Config::defaults();
  std::visit(
      [](auto* to, auto* from) {
        if constexpr (std::is_same_v<decltype(to), decltype(from)>) *to = std::move(*from);
      },
      field(*this, config), field(*this, defaults));
}

}  // namespace relay::cli::config::keys
