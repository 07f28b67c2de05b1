#include "cli/config/tui/widgets.hpp"

#include <gtest/gtest.h>

#include "cli/config/tui/canvas_text.hpp"
#include "cli/config/tui/layout.hpp"

namespace relay::cli::config::tui {
namespace {

using testing::row_text;
using testing::rows_text;
using Rows = std::vector<std::string>;

const Style kReversed{.reversed = true};
const Style kGreenBold{.fg = Color::Green, .bold = true};

TEST(Layout, SplitsByExactAndMinimumLengths) {
  const auto E = Constraint::exact;
  const auto M = Constraint::min;
  struct Case {
    std::uint16_t height;
    std::vector<std::uint16_t> want;  // header exactly 1, body at least 5, footer exactly 2
  };
  const Case cases[] = {
      {30, {1, 27, 2}},
      {8, {1, 5, 2}},
      {7, {1, 5, 1}},  // the minimum is served first; the fixed parts shrink
      {5, {0, 5, 0}},
      {2, {0, 2, 0}},
      {0, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    const auto areas = split_rows(Rect{3, 4, 10, c.height}, {E(1), M(5), E(2)});
    ASSERT_EQ(areas.size(), 3u);
    std::uint16_t y = 4;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(areas[i], (Rect{3, y, 10, c.want[i]}));
      y = static_cast<std::uint16_t>(y + c.want[i]);
    }
  }
  // Two minimums share what is left, the first taking the odd cell.
  EXPECT_EQ(split_columns(Rect{0, 0, 22, 1}, {M(2), E(4), M(3)}),
            (std::vector<Rect>{{0, 0, 9, 1}, {9, 0, 4, 1}, {13, 0, 9, 1}}));
}

TEST(Layout, CentresAndShrinks) {
  EXPECT_EQ(centered(Rect{0, 0, 100, 30}, 64, 8), (Rect{18, 11, 64, 8}));
  EXPECT_EQ(centered(Rect{0, 0, 40, 5}, 64, 8), (Rect{0, 0, 40, 5}));
  EXPECT_EQ(centered(Rect{10, 2, 7, 7}, 3, 3), (Rect{12, 4, 3, 3}));
}

TEST(Widgets, BlockDrawsItsBorderAndTitle) {
  Canvas canvas({12, 4});
  const Rect inner = block(canvas, canvas.area(), " Server ");
  EXPECT_EQ(inner, (Rect{1, 1, 10, 2}));
  EXPECT_EQ(rows_text(canvas), (Rows{"┌ Server ──┐", "│          │", "│          │", "└──────────┘"}));

  Canvas narrow({6, 3});  // a title longer than the edge stops before the corner
  block(narrow, narrow.area(), " Sections ");
  EXPECT_EQ(rows_text(narrow), (Rows{"┌ Sec┐", "│    │", "└────┘"}));

  for (platform::Size size : {platform::Size{1, 1}, platform::Size{2, 1}, platform::Size{1, 3}}) {
    Canvas tiny(size);
    EXPECT_TRUE(block(tiny, tiny.area(), " Add mount ").empty());
  }
}

TEST(Widgets, ParagraphWrapsAtWordsAndBreaksLongWords) {
  struct Case {
    const char* name;
    std::string text;
    Wrap wrap;
    std::uint16_t width;
    Rows want;
  };
  const Case cases[] = {
      {"fits", "Port the API listens on.", Wrap::Words, 30, {"Port the API listens on."}},
      {"wraps between words", "Port the API listens on.", Wrap::Words, 10, {"Port the", "API", "listens", "on."}},
      {"drops the spaces where it wraps", "one   two", Wrap::Words, 4, {"one", "two"}},
      {"keeps spaces where they fall", "one   two", Wrap::WordsKeepSpaces, 4, {"one", "", "two"}},
      {"keeps leading spaces", "  indented line", Wrap::WordsKeepSpaces, 10, {"  indented", " line"}},
      {"breaks a word wider than the area", "/very/long/path/name", Wrap::Words, 8,
       {"/very/lo", "ng/path/", "name"}},
      {"puts a long word on its own rows", "Path /a/very/long/path", Wrap::Words, 8,
       {"Path", "/a/very/", "long/pat", "h"}},
      {"cuts without wrapping", "Port the API listens on.", Wrap::None, 10, {"Port the A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas canvas({c.width, 6});
    paragraph(canvas, canvas.area(), {Line(c.text)}, c.wrap);
    Rows got = rows_text(canvas);
    while (!got.empty() && got.back().empty()) got.pop_back();
    EXPECT_EQ(got, c.want);
  }
}

TEST(Widgets, ParagraphStaysInItsAreaAndLaysStylesOver) {
  Canvas canvas({12, 5});
  const std::vector<Line> lines{
      Line({Span{"Name       ", {}}, Span{"docs", Style{.fg = Color::Cyan}}}, kReversed),
      Line(""),
      Line("one two three four five six"),
  };
  paragraph(canvas, Rect{1, 1, 10, 3}, lines, Wrap::WordsKeepSpaces, Style{.dim = true});
  EXPECT_EQ(rows_text(canvas), (Rows{"", " Name", "  docs", "", ""}));
  EXPECT_EQ(canvas.cell(1, 1).style, (Style{.dim = true, .reversed = true}));
  EXPECT_EQ(canvas.cell(2, 2).style, (Style{.fg = Color::Cyan, .dim = true, .reversed = true}));
  EXPECT_EQ(canvas.cell(6, 2).style, Style{});  // past the line's text: untouched
}

TEST(Widgets, ListHighlightsMarksAndScrolls) {
  const std::vector<Line> items{Line("Plugins"), Line("Mounts"), Line("Server"), Line("Coding agent"),
                                Line("Audio"), Line("Dynamic")};
  struct Case {
    std::optional<std::size_t> selected;
    std::uint16_t rows;
    Rows want;
  };
  const Case cases[] = {
      {1, 6, {"  Plugins", "› Mounts", "  Server", "  Coding agent", "  Audio", "  Dynamic"}},
      {5, 3, {"  Coding agent", "  Audio", "› Dynamic"}},  // first row shown: 5 − 3 + 1
      {2, 3, {"  Plugins", "  Mounts", "› Server"}},
      {std::nullopt, 2, {"  Plugins", "  Mounts"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    Canvas canvas({16, c.rows});
    list(canvas, canvas.area(), items, c.selected, ListLook{kGreenBold, "› "});
    EXPECT_EQ(rows_text(canvas), c.want);
  }

  // Without a mark the highlight covers the whole row and no row moves.
  Canvas canvas({10, 2});
  list(canvas, canvas.area(), {Line("a"), Line("b", Style{.dim = true})}, 1, ListLook{kReversed, ""});
  EXPECT_EQ(rows_text(canvas), (Rows{"a", "b"}));
  EXPECT_EQ(canvas.cell(0, 0).style, Style{});
  EXPECT_EQ(canvas.cell(0, 1).style, (Style{.dim = true, .reversed = true}));
  EXPECT_EQ(canvas.cell(9, 1).style, kReversed);
  EXPECT_EQ(canvas.cell(9, 0).style, Style{});
}

}  // namespace
}  // namespace relay::cli::config::tui
