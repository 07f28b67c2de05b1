#pragma once
// The terminal as a full screen: a grid of styled cells drawn once per event,
// and key events read one at a time. `Terminal` is what a full-screen program
// needs of it; `ScreenTerminal` is the process's own terminal through ncursesw.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "error.hpp"

namespace relay::platform {

// The terminal's standard named colours (not their light variants).
enum class Color : std::uint8_t { Default, Yellow, Green, Red, Cyan };

struct Style {
  Color fg = Color::Default;
  bool bold = false;
  bool dim = false;
  bool reversed = false;

  // This style with `over` laid on top: `over`'s colour when it has one, the modifiers of both.
  Style patched(Style over) const;
  bool operator==(const Style&) const = default;
};

// One screen position: one character, drawn in one column.
struct Cell {
  char32_t ch = U' ';
  Style style;
  bool operator==(const Cell&) const = default;
};

struct Size {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const Size&) const = default;
};

// A screen's worth of cells, row by row; every cell starts blank.
class CellGrid {
 public:
  explicit CellGrid(Size size)
      : size_(size), cells_(static_cast<std::size_t>(size.width) * size.height) {}

  Size size() const { return size_; }
  // The cell at column `x`, row `y`; both must lie inside the grid.
  Cell& at(std::uint16_t x, std::uint16_t y) { return cells_[index(x, y)]; }
  const Cell& at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }

 private:
  std::size_t index(std::uint16_t x, std::uint16_t y) const {
    return static_cast<std::size_t>(y) * size_.width + x;
  }
  Size size_;
  std::vector<Cell> cells_;
};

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

// Whether standard input and standard output are both terminals.
bool interactive_terminal();

// What a full-screen program needs of its terminal.
class Terminal {
 public:
  virtual ~Terminal() = default;
  // The current size in cells.
  virtual Size size() const = 0;
  // Shows `grid` (clipped to the screen); only changed cells are written.
  virtual Status draw(const CellGrid& grid) = 0;
  // Blocks until the next event; a failed or ended input is an error.
  virtual Result<TerminalEvent> read_event() = 0;
};

// The process's terminal (standard input and output) in raw mode on the
// alternate screen with the cursor hidden. While it is open, a fault cannot
// leave the terminal broken: std::terminate and the signals TERM, HUP, INT,
// QUIT, SEGV, BUS, FPE and ABRT first put back the terminal modes saved at
// open and leave the alternate screen with the cursor shown, then take the
// course they had before. At most one is open at a time.
class ScreenTerminal final : public Terminal {
 public:
  // Takes over the terminal named by TERM; "failed to initialize terminal: {}"
  // when it cannot (an unknown TERM included). The character set is the
  // environment's LC_CTYPE, or C.UTF-8 when that is not UTF-8.
  static Result<std::unique_ptr<ScreenTerminal>> open();

  // Restores the terminal when `restore` has not run.
  ~ScreenTerminal() override;
  ScreenTerminal(const ScreenTerminal&) = delete;
  ScreenTerminal& operator=(const ScreenTerminal&) = delete;

  Size size() const override;
  Status draw(const CellGrid& grid) override;
  Result<TerminalEvent> read_event() override;

  // Leaves raw mode and the alternate screen and puts back the signal
  // dispositions and the character set; later calls do nothing.
  Status restore();

  struct State;

 private:
  explicit ScreenTerminal(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace relay::platform
