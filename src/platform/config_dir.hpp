#pragma once
// The per-user configuration directory of the platform.

#include <filesystem>
#include <optional>

namespace relay::platform {

// Windows: the roaming application-data folder. POSIX: $XDG_CONFIG_HOME when it
// is an absolute path, else $HOME/.config. None when the platform names none.
std::optional<std::filesystem::path> user_config_dir();

}  // namespace relay::platform
