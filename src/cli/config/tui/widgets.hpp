#pragma once
// The widgets the settings screen is built of: a bordered block with a title,
// a paragraph and a selectable list. Each draws inside its area and no further.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/config/tui/canvas.hpp"

namespace relay::cli::config::tui {

// Draws a plain single-line border around `area` with `title` on its top edge;
// gives the area inside the border.
Rect block(Canvas& canvas, Rect area, std::string_view title);

enum class Wrap : std::uint8_t {
  None,            // one row per line, cut at the right edge
  Words,           // break between words; a wrapped row drops its leading spaces
  WordsKeepSpaces  // break between words; spaces stay where they fall
};

// Draws `lines` from the top of `area`, in `style` under each line's own; rows
// below the area are not shown. A word wider than the area breaks at its edge.
void paragraph(Canvas& canvas, Rect area, const std::vector<Line>& lines, Wrap wrap, Style style = {});

struct ListLook {
  Style highlight;            // laid over the whole highlighted row
  std::string_view mark;      // before the highlighted row; the others get as many spaces
};

// Draws one row per item. With `selected`, that row is highlighted and the
// list scrolls so it stays in view: the first row shown is
// max(0, selected − rows + 1).
void list(Canvas& canvas, Rect area, const std::vector<Line>& items, std::optional<std::size_t> selected,
          const ListLook& look);

}  // namespace relay::cli::config::tui
