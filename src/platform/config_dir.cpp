#include "platform/config_dir.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <shlobj.h>
#include <windows.h>
#endif

namespace relay::platform {

std::optional<std::filesystem::path> user_config_dir() {
#ifdef _WIN32
  PWSTR raw = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw) != S_OK) {
    CoTaskMemFree(raw);
    return std::nullopt;
  }
  std::filesystem::path dir(raw);
  CoTaskMemFree(raw);
  return dir;
#else
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    std::filesystem::path dir(xdg);
    if (dir.is_absolute()) return dir;
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    std::filesystem::path dir(home);
    if (dir.is_absolute()) return dir / ".config";
  }
  return std::nullopt;
#endif
}

Result<std::filesystem::path> relay_config_dir() {
  auto base = user_config_dir();
  if (!base) return fail("Failed to get config directory");
  return *base / "quorvane-relay";
}

}  // namespace relay::platform
