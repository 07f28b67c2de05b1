#pragma once
// What the terminal database says about a terminal: whether it describes a
// type well enough to run a full-screen program on it (asked before ncurses
// is started, since a failed start leaves ncurses' half-built screen behind),
// and the text of a capability.

#include <string>
#include <string_view>

#include "error.hpp"

namespace relay::platform {

// Success when terminfo has an entry for `type` usable by curses on `fd`;
// otherwise why not ("unknown terminal type 'x'", ...).
Status check_terminal_type(std::string_view type, int fd);

// The string capability `name` (e.g. "rmcup") of the terminal ncurses has
// started, as the bytes to send, padding applied; empty when it has none.
std::string terminal_capability(const char* name);

}  // namespace relay::platform
