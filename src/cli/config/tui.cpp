#include "cli/config/tui.hpp"

#include <cstdio>

#include "cli/config/tui/editor.hpp"
#include "platform/terminal.hpp"

namespace relay::cli::config::tui {

Status run(const relay::config::ConfigManager& manager, bool server_running) {
  RELAY_TRY(loaded, manager.load());
  Editor editor(manager, std::move(loaded), server_running);
  RELAY_TRY(terminal, platform::ScreenTerminal::open());
  // The terminal's destructor restores it on every other way out.
  Status result = editor.drive(*terminal);
  if (auto restored = terminal->restore(); !restored) {
    std::fprintf(stderr, "Failed to restore terminal: %s\n", restored.error().message().c_str());
  }
  return result;
}

}  // namespace relay::cli::config::tui
