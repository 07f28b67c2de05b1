#include "cli/config/tui/layout.hpp"

#include <algorithm>

namespace relay::cli::config::tui {
namespace {

std::vector<std::uint16_t> lengths(std::uint16_t total, std::initializer_list<Constraint> constraints) {
  std::vector<std::uint16_t> out(constraints.size(), 0);
  std::uint16_t left = total;
  auto serve = [&](Constraint::Kind kind) {
    std::size_t i = 0;
    for (const auto& c : constraints) {
      if (c.kind == kind) {
        out[i] = std::min(c.length, left);
        left = static_cast<std::uint16_t>(left - out[i]);
      }
      ++i;
    }
  };
  serve(Constraint::Kind::Min);
  serve(Constraint::Kind::Exact);
  const auto mins = static_cast<std::uint16_t>(
      std::count_if(constraints.begin(), constraints.end(), [](const Constraint& c) { return c.kind == Constraint::Kind::Min; }));
  if (mins > 0 && left > 0) {
    const std::uint16_t share = left / mins;
    std::uint16_t odd = left % mins;
    std::size_t i = 0;
    for (const auto& c : constraints) {
      if (c.kind == Constraint::Kind::Min) {
        out[i] = static_cast<std::uint16_t>(out[i] + share + (odd > 0 ? 1 : 0));
        if (odd > 0) --odd;
      }
      ++i;
    }
  }
  return out;
}

}  // namespace

std::vector<Rect> split_rows(Rect area, std::initializer_list<Constraint> constraints) {
  std::vector<Rect> out;
  auto y = area.y;
  for (auto h : lengths(area.height, constraints)) {
    out.push_back({area.x, y, area.width, h});
    y = static_cast<std::uint16_t>(y + h);
  }
  return out;
}

std::vector<Rect> split_columns(Rect area, std::initializer_list<Constraint> constraints) {
  std::vector<Rect> out;
  auto x = area.x;
  for (auto w : lengths(area.width, constraints)) {
    out.push_back({x, area.y, w, area.height});
    x = static_cast<std::uint16_t>(x + w);
  }
  return out;
}

Rect centered(Rect area, std::uint16_t width, std::uint16_t height) {
  const auto w = std::min(width, area.width);
  const auto h = std::min(height, area.height);
  return {static_cast<std::uint16_t>(area.x + (area.width - w) / 2),
          static_cast<std::uint16_t>(area.y + (area.height - h) / 2), w, h};
}

}  // namespace relay::cli::config::tui
