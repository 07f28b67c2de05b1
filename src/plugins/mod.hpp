#pragma once
// The plugin contract and the closed set of plugin kinds.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/model.hpp"
#include "error.hpp"
#include "http/router.hpp"

namespace relay::state {
class SharedState;
}

namespace relay::plugins {

inline constexpr std::uint64_t kDefaultBodyLimit = 1048576;

// The five kinds, in their order of declaration and comparison.
enum class PluginKind { audio, filesystem, hue, opencode_acp, shell };
inline constexpr std::array<PluginKind, 5> kAllKinds{PluginKind::audio, PluginKind::filesystem, PluginKind::hue,
                                                     PluginKind::opencode_acp, PluginKind::shell};

// "audio", "filesystem", "hue", "opencode_acp", "shell": the text form and the plugin's tag.
std::string_view tag(PluginKind kind);
// The name people read: "Audio", "Filesystem", "Hue", "Coding agent", "Shell"
// (messages about a kind that is not on, `status`, `config enable`).
std::string_view label(PluginKind kind);
// Exactly one of the five words.
Result<PluginKind> kind_from_str(std::string_view text);

enum class PluginState { on, off, needs_mount };
// "on", "off", "needs_mount": the text form (JSON).
std::string_view to_string(PluginState state);
// The words people read: "on", "off", "on, waiting for a filesystem mount".
std::string_view state_label(PluginState state);

// off when the kind's own switch is off; needs_mount for the mount-based kinds
// while no mount is configured; on otherwise.
PluginState state_of(PluginKind kind, const config::Config& config);
// Sets the kind's own switch (`audio.enabled`, `filesystem.enabled`, ...).
void set_enabled(PluginKind kind, config::Config& config, bool on);

class Plugin {
 public:
  virtual ~Plugin() = default;

  // Checks the settings the plugin needs and prepares its long-lived parts.
  virtual boost::asio::awaitable<Status> init(std::shared_ptr<state::SharedState> state) = 0;
  // The path segment under "/api/" and the plugin's key in the shared state.
  virtual std::string_view tag() const = 0;
  // The display name used in logs and the status report.
  virtual std::string_view name() const = 0;
  // A new router with paths relative to "/api/<tag>"; handlers hold the shared state.
  virtual http::Router routes(std::shared_ptr<state::SharedState> state) const = 0;
  // The largest request body accepted on the plugin's paths.
  virtual std::uint64_t max_request_body_bytes() const { return kDefaultBodyLimit; }

  // Starts `init`; the plugin outlives the operation, which holds one reference to the state.
  boost::asio::awaitable<Status> init_dyn(std::shared_ptr<state::SharedState> state) {
    return init(std::move(state));
  }
};

}  // namespace relay::plugins
