#pragma once
// Reading a drawn canvas back as text, for tests.

#include <string>
#include <vector>

#include "cli/config/tui/canvas.hpp"
#include "util/utf8.hpp"

namespace relay::cli::config::tui::testing {

// Row `y` as UTF-8, trailing blanks removed.
inline std::string row_text(const Canvas& canvas, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = 0; x < canvas.size().width; ++x) util::append_utf8(out, canvas.cell(x, y).ch);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Every row, trailing blanks removed.
inline std::vector<std::string> rows_text(const Canvas& canvas) {
  std::vector<std::string> out;
  for (std::uint16_t y = 0; y < canvas.size().height; ++y) out.push_back(row_text(canvas, y));
  return out;
}

// The column where `needle` starts on row `y`, counted in cells; -1 when absent.
inline int find_in_row(const Canvas& canvas, std::uint16_t y, const std::string& needle) {
  const std::string text = row_text(canvas, y);
  const auto at = text.find(needle);
  if (at == std::string::npos) return -1;
  return static_cast<int>(util::utf8_length(text.substr(0, at)));
}

}  // namespace relay::cli::config::tui::testing
