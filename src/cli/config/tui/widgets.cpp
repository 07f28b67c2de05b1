#include "cli/config/tui/widgets.hpp"

#include <algorithm>
#include <string>

#include "util/utf8.hpp"

namespace relay::cli::config::tui {
namespace {

struct StyledChar {
  char32_t ch;
  Style style;
};
using Row = std::vector<StyledChar>;

Row flatten(const Line& line, Style base) {
  Row out;
  const Style under = base.patched(line.style);
  for (const auto& span : line.spans) {
    const Style style = under.patched(span.style);
    for (std::size_t pos = 0; pos < span.text.size();) out.push_back({util::utf8_next(span.text, pos), style});
  }
  return out;
}

bool is_space(const StyledChar& c) { return c.ch == U' '; }

// Breaks `chars` into rows of at most `width` cells at the spaces between words.
std::vector<Row> wrap_words(const Row& chars, std::size_t width, bool trim) {
  std::vector<Row> rows(1);
  bool wrapped = false;  // the last row began where an earlier one was cut
  auto next_row = [&] {
    rows.emplace_back();
    wrapped = true;
  };
  for (std::size_t i = 0; i < chars.size();) {
    const bool space = is_space(chars[i]);
    std::size_t end = i;
    while (end < chars.size() && is_space(chars[end]) == space) ++end;
    if (space) {
      for (std::size_t k = i; k < end; ++k) {
        if (rows.back().size() == width) {
          next_row();
          if (trim) continue;
        }
        if (trim && wrapped && rows.back().empty()) continue;
        rows.back().push_back(chars[k]);
      }
    } else {
      if (!rows.back().empty() && rows.back().size() + (end - i) > width) {
        if (trim) {
          while (!rows.back().empty() && is_space(rows.back().back())) rows.back().pop_back();
        }
        next_row();
      }
      for (std::size_t k = i; k < end; ++k) {
        if (rows.back().size() == width) next_row();  // a word wider than the area
        rows.back().push_back(chars[k]);
      }
    }
    i = end;
  }
  return rows;
}

void draw_row(Canvas& canvas, int x, int y, const Row& row, Rect clip) {
  for (const auto& c : row) canvas.put_char(x++, y, c.ch, c.style, clip);
}

}  // namespace

Rect block(Canvas& canvas, Rect area, std::string_view title) {
  if (area.empty()) return area.inset(1);
  const int left = area.x, top = area.y;
  const int right = area.right() - 1, bottom = area.bottom() - 1;
  for (int x = left; x <= right; ++x) {
    canvas.put_char(x, top, U'─', {}, area);
    canvas.put_char(x, bottom, U'─', {}, area);
  }
  for (int y = top; y <= bottom; ++y) {
    canvas.put_char(left, y, U'│', {}, area);
    canvas.put_char(right, y, U'│', {}, area);
  }
  canvas.put_char(left, top, U'┌', {}, area);
  canvas.put_char(right, top, U'┐', {}, area);
  canvas.put_char(left, bottom, U'└', {}, area);
  canvas.put_char(right, bottom, U'┘', {}, area);
  if (area.width > 2) {
    const Rect title_area{static_cast<std::uint16_t>(area.x + 1), area.y, static_cast<std::uint16_t>(area.width - 2), 1};
    canvas.put(title_area.x, title_area.y, title, {}, title_area);
  }
  return area.inset(1);
}

void paragraph(Canvas& canvas, Rect area, const std::vector<Line>& lines, Wrap wrap, Style style) {
  if (area.empty()) return;
  int y = area.y;
  for (const auto& line : lines) {
    if (y >= area.bottom()) return;
    const Row chars = flatten(line, style);
    if (wrap == Wrap::None) {
      draw_row(canvas, area.x, y++, chars, area);
      continue;
    }
    for (const auto& row : wrap_words(chars, area.width, wrap == Wrap::Words)) {
      if (y >= area.bottom()) return;
      draw_row(canvas, area.x, y++, row, area);
    }
  }
}

void list(Canvas& canvas, Rect area, const std::vector<Line>& items, std::optional<std::size_t> selected,
          const ListLook& look) {
  if (area.empty()) return;
  const std::size_t rows = area.height;
  const std::size_t first = selected && *selected + 1 > rows ? *selected + 1 - rows : 0;
  const std::string blank(util::utf8_length(look.mark), ' ');
  for (std::size_t i = first; i < items.size() && i - first < rows; ++i) {
    const int y = area.y + static_cast<int>(i - first);
    const bool highlighted = selected && *selected == i;
    int x = area.x;
    if (!look.mark.empty()) x = canvas.put(x, y, highlighted ? look.mark : std::string_view(blank), items[i].style, area);
    draw_row(canvas, x, y, flatten(items[i], {}), area);
    if (highlighted) canvas.restyle({area.x, static_cast<std::uint16_t>(y), area.width, 1}, look.highlight);
  }
}

}  // namespace relay::cli::config::tui
