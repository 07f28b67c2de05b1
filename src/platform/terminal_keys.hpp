#pragma once
// What a terminal's input means: key events, and the table that decodes
// ncurses' wide-character reads into them.

#include <cstdint>
#include <optional>
#include <variant>

namespace relay::platform {

enum class KeyCode : std::uint8_t {
  Char, Enter, Tab, BackTab, Backspace, Delete, Insert, Esc,
  Up, Down, Left, Right, Home, End, PageUp, PageDown, F,
};

// Terminals report presses only; the other kinds exist for consoles that report more.
enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct Modifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool operator==(const Modifiers&) const = default;
};

struct KeyEvent {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;        // the character of a Char key (lower case for Ctrl+letter)
  std::uint8_t f = 0;     // the number of an F key
  Modifiers mods;
  KeyKind kind = KeyKind::Press;

  static KeyEvent character(char32_t c, Modifiers mods = {}) { return {KeyCode::Char, c, 0, mods}; }
  static KeyEvent key(KeyCode code, Modifiers mods = {}) { return {code, 0, 0, mods}; }
  static KeyEvent function(std::uint8_t n) { return {KeyCode::F, 0, n, {}}; }
  bool operator==(const KeyEvent&) const = default;
};

// The terminal changed size; the next draw should use `Terminal::size`.
struct ResizeEvent {
  bool operator==(const ResizeEvent&) const = default;
};

using TerminalEvent = std::variant<KeyEvent, ResizeEvent>;

// One input as ncurses' wide-character read gives it: a function-key code
// (KEY_UP, KEY_RESIZE, ...) or a character.
struct RawKey {
  bool function_key = false;
  std::uint32_t code = 0;
};

// The key-decoding table. Control codes become Tab (9), Enter (10, 13),
// Backspace (8, 127) or Ctrl+letter (the rest of 1 to 26, 3 being Ctrl+C); the
// other control codes (0, 28 to 31, C1) are ignored, so none reaches a text
// field. ESC (27) itself is decoded by `decode_escape`. None: nothing to report.
std::optional<TerminalEvent> decode_key(RawKey key);

// ESC followed within the escape delay by `next`: that key with Alt; ESC
// alone (no `next`) is Esc.
std::optional<TerminalEvent> decode_escape(std::optional<RawKey> next);

// The code of ESC, which `decode_escape` decodes together with the input after it.
inline constexpr std::uint32_t kEscCode = 27;

}  // namespace relay::platform
