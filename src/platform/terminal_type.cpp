#include "platform/terminal_type.hpp"

#include <string>

#include <fmt/format.h>

// term.h defines a macro for every terminfo capability (lines, tab, bell, ...),
// so it stays in this file alone.
#define NCURSES_NOMACROS
#include <ncursesw/curses.h>
#include <ncursesw/term.h>

namespace relay::platform {
namespace {

// Collects what tputs writes: its output callback takes no context.
std::string* g_capture = nullptr;
int capture_char(int c) {
  g_capture->push_back(static_cast<char>(c));
  return c;
}

}  // namespace

Status check_terminal_type(std::string_view type, int fd) {
  if (type.empty()) return fail("TERM is not set");
  const std::string name(type);
  int status = 0;
  if (setupterm(name.c_str(), fd, &status) == OK) {
    del_curterm(set_curterm(nullptr));
    return {};
  }
  switch (status) {
    case 1: return fail(fmt::format("'{}' is a hard-copy terminal", name));
    case 0: return fail(fmt::format("unknown terminal type '{}'", name));
    default: return fail("the terminal database could not be found");
  }
}

std::string terminal_capability(const char* name) {
  const char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return {};
  std::string out;
  g_capture = &out;
  tputs(value, 1, capture_char);
  g_capture = nullptr;
  return out;
}

}  // namespace relay::platform
