#pragma once
// The terminal as a full screen: a grid of styled cells drawn once per event,
// and events (terminal_keys.hpp) read one at a time. `Terminal` is what a
// full-screen program needs of it; `ScreenTerminal` is the process's own
// terminal through ncursesw.

#include <cstdint>
#include <memory>
#include <vector>

#include "error.hpp"
#include "platform/terminal_keys.hpp"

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
