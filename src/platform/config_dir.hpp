#pragma once
// The per-user configuration directory of the platform, and the program's
// folder in it.

#include <filesystem>
#include <optional>

#include "error.hpp"

namespace relay::platform {

// Windows: the roaming application-data folder. POSIX: $XDG_CONFIG_HOME when it
// is an absolute path, else $HOME/.config. None when the platform names none.
std::optional<std::filesystem::path> user_config_dir();

// `user_config_dir` joined with "quorvane-relay", where the settings file and
// the state database live; "Failed to get config directory" without one.
// Neither created nor checked.
Result<std::filesystem::path> relay_config_dir();

}  // namespace relay::platform
