#pragma once
// The interactive settings editor that `config` opens in a terminal.

#include "config/manager.hpp"
#include "error.hpp"

namespace relay::cli::config::tui {

// Loads the settings (its error returned before the terminal is touched),
// takes over the terminal, runs the editor until the user leaves and puts the
// terminal back; the editor's result. `server_running`: a server answered on
// the configured address. Prints nothing on standard output.
Status run(const relay::config::ConfigManager& manager, bool server_running);

}  // namespace relay::cli::config::tui
