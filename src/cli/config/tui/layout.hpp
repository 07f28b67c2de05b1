#pragma once
// Splitting an area into rows or columns by constraints, and centring.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "cli/config/tui/canvas.hpp"

namespace relay::cli::config::tui {

struct Constraint {
  enum class Kind : std::uint8_t { Exact, Min };
  Kind kind = Kind::Exact;
  std::uint16_t length = 0;

  // Exactly `n` cells, fewer only when the area has no more.
  static Constraint exact(std::uint16_t n) { return {Kind::Exact, n}; }
  // At least `n` cells (as far as the area allows); takes what the others leave.
  static Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
};

// One area per constraint, in order, top to bottom (`split_rows`) or left to
// right (`split_columns`). Minimums are served before exact lengths, so on a
// small screen the fixed parts shrink first; the space left over is shared by
// the minimum areas (the first ones get the odd cells).
std::vector<Rect> split_rows(Rect area, std::initializer_list<Constraint> constraints);
std::vector<Rect> split_columns(Rect area, std::initializer_list<Constraint> constraints);

// An area `width` × `height` centred in `area`, shrunk to fit it.
Rect centered(Rect area, std::uint16_t width, std::uint16_t height);

}  // namespace relay::cli::config::tui
