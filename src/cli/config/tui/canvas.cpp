#include "cli/config/tui/canvas.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace relay::cli::config::tui {

Rect Rect::intersect(Rect other) const {
  const int left = std::max<int>(x, other.x);
  const int top = std::max<int>(y, other.y);
  const int r = std::min(right(), other.right());
  const int b = std::min(bottom(), other.bottom());
  if (r <= left || b <= top) return {static_cast<std::uint16_t>(left), static_cast<std::uint16_t>(top), 0, 0};
  return {static_cast<std::uint16_t>(left), static_cast<std::uint16_t>(top), static_cast<std::uint16_t>(r - left),
          static_cast<std::uint16_t>(b - top)};
}

Rect Rect::inset(std::uint16_t n) const {
  if (width <= 2 * n || height <= 2 * n) return {static_cast<std::uint16_t>(x + std::min(n, width)),
                                                   static_cast<std::uint16_t>(y + std::min(n, height)), 0, 0};
  return {static_cast<std::uint16_t>(x + n), static_cast<std::uint16_t>(y + n),
          static_cast<std::uint16_t>(width - 2 * n), static_cast<std::uint16_t>(height - 2 * n)};
}

char32_t printable(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return U'\uFFFD';
  return c;
}

void Canvas::put_char(int x, int y, char32_t c, Style style, Rect clip) {
  const Rect inside = clip.intersect(area());
  if (x < inside.x || x >= inside.right() || y < inside.y || y >= inside.bottom()) return;
  auto& cell = grid_.at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
  cell.ch = printable(c);
  cell.style = style;
}

int Canvas::put(int x, int y, std::string_view text, Style style, Rect clip) {
  const Rect inside = clip.intersect(area());
  for (std::size_t pos = 0; pos < text.size();) {
    put_char(x, y, util::utf8_next(text, pos), style, inside);
    ++x;
  }
  return x;
}

void Canvas::clear(Rect area) {
  const Rect inside = area.intersect(this->area());
  for (int y = inside.y; y < inside.bottom(); ++y) {
    for (int x = inside.x; x < inside.right(); ++x) {
      grid_.at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)) = platform::Cell{};
    }
  }
}

void Canvas::restyle(Rect area, Style style) {
  const Rect inside = area.intersect(this->area());
  for (int y = inside.y; y < inside.bottom(); ++y) {
    for (int x = inside.x; x < inside.right(); ++x) {
      auto& cell = grid_.at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
      cell.style = cell.style.patched(style);
    }
  }
}

}  // namespace relay::cli::config::tui
