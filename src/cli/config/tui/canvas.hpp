#pragma once
// The screen being drawn: a grid of styled cells in memory, written by runs of
// text. Everything clips: text outside the canvas or the given area is dropped,
// so no size of terminal makes drawing fail.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal.hpp"

namespace relay::cli::config::tui {

using platform::Color;
using platform::Style;

struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  bool empty() const { return width == 0 || height == 0; }
  int right() const { return x + width; }    // one past the last column
  int bottom() const { return y + height; }  // one past the last row
  // The part of this rectangle that lies inside `other`.
  Rect intersect(Rect other) const;
  // This rectangle less `n` cells on every side; empty when nothing is left.
  Rect inset(std::uint16_t n) const;
  bool operator==(const Rect&) const = default;
};

// A run of text in one style.
struct Span {
  std::string text;
  Style style;
};

// One line of runs; `style` lies under the style of every run.
struct Line {
  std::vector<Span> spans;
  Style style;

  Line() = default;
  Line(std::string text, Style style = {}) : spans{Span{std::move(text), {}}}, style(style) {}
  Line(std::vector<Span> spans, Style style = {}) : spans(std::move(spans)), style(style) {}
};

// The character a cell shows for `c`: control characters (C0, DEL, C1) are
// never sent to the terminal and show as U+FFFD.
char32_t printable(char32_t c);

class Canvas {
 public:
  explicit Canvas(platform::Size size) : grid_(size) {}

  platform::Size size() const { return grid_.size(); }
  Rect area() const { return {0, 0, size().width, size().height}; }
  const platform::CellGrid& grid() const { return grid_; }
  const platform::Cell& cell(std::uint16_t x, std::uint16_t y) const { return grid_.at(x, y); }

  // Writes `text` on row `y` from column `x`, one cell per character (malformed
  // UTF-8 shows as U+FFFD), keeping to `clip`; gives the column after the text.
  int put(int x, int y, std::string_view text, Style style, Rect clip);
  // One character, when (x, y) lies inside `clip` and the canvas.
  void put_char(int x, int y, char32_t c, Style style, Rect clip);
  // Blanks every cell of `area`, style included.
  void clear(Rect area);
  // Lays `style` over the style of every cell of `area`.
  void restyle(Rect area, Style style);

 private:
  platform::CellGrid grid_;
};

}  // namespace relay::cli::config::tui
