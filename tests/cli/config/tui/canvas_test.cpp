#include "cli/config/tui/canvas.hpp"

#include <gtest/gtest.h>

#include "cli/config/tui/canvas_text.hpp"

namespace relay::cli::config::tui {
namespace {

using testing::row_text;

const Style kRed{.fg = Color::Red};
const Style kBold{.bold = true};

TEST(Canvas, PutsOneCharacterPerCellAndClips) {
  Canvas canvas({6, 2});
  // Text past the right edge, on a row below or left of the canvas is dropped.
  EXPECT_EQ(canvas.put(2, 0, "a\u203Abcdef", kRed, canvas.area()), 9);
  canvas.put(-2, 1, "xyz", {}, canvas.area());
  canvas.put(0, 2, "below", {}, canvas.area());
  canvas.put(0, -1, "above", {}, canvas.area());
  EXPECT_EQ(row_text(canvas, 0), "  a\u203Abc");
  EXPECT_EQ(row_text(canvas, 1), "z");
  EXPECT_EQ(canvas.cell(3, 0).ch, U'\u203A');
  EXPECT_EQ(canvas.cell(3, 0).style, kRed);
  EXPECT_EQ(canvas.cell(1, 0).style, Style{});

  // A clip rectangle narrower than the canvas holds the text inside it.
  Canvas clipped({6, 1});
  clipped.put(0, 0, "abcdef", {}, Rect{1, 0, 3, 1});
  EXPECT_EQ(row_text(clipped, 0), " bcd");
}

TEST(Canvas, ShowsControlCharactersAndMalformedTextAsReplacement) {
  Canvas canvas({8, 1});
  canvas.put(0, 0, "a\x1b[2J\t\x7f\xC2\x9B\xFF", {}, canvas.area());
  EXPECT_EQ(row_text(canvas, 0), "a\uFFFD[2J\uFFFD\uFFFD\uFFFD");
  canvas.put_char(7, 0, U'\u0007', {}, canvas.area());
  EXPECT_EQ(canvas.cell(7, 0).ch, U'\uFFFD');
}

TEST(Canvas, DrawsTheBottomRightCellAndATinyCanvas) {
  Canvas canvas({3, 2});
  canvas.put(2, 1, "xy", kBold, canvas.area());
  EXPECT_EQ(canvas.cell(2, 1).ch, U'x');
  EXPECT_EQ(canvas.cell(2, 1).style, kBold);

  Canvas one({1, 1});
  one.put(0, 0, "hello", {}, one.area());
  EXPECT_EQ(row_text(one, 0), "h");
  Canvas none({0, 0});
  none.put(0, 0, "hello", {}, none.area());
  none.clear(Rect{0, 0, 10, 10});
  EXPECT_TRUE(none.area().empty());
}

TEST(Canvas, ClearsAndRestylesOnlyTheArea) {
  Canvas canvas({4, 2});
  canvas.put(0, 0, "abcd", kRed, canvas.area());
  canvas.put(0, 1, "efgh", kRed, canvas.area());
  canvas.clear(Rect{1, 0, 2, 5});
  EXPECT_EQ(row_text(canvas, 0), "a  d");
  EXPECT_EQ(row_text(canvas, 1), "e  h");
  EXPECT_EQ(canvas.cell(1, 0), platform::Cell{});
  canvas.restyle(Rect{0, 1, 1, 1}, Style{.fg = Color::Green, .reversed = true});
  EXPECT_EQ(canvas.cell(0, 1).style, (Style{.fg = Color::Green, .reversed = true}));
  EXPECT_EQ(canvas.cell(3, 1).style, kRed);
}

TEST(Canvas, RectanglesIntersectAndInset) {
  EXPECT_EQ((Rect{0, 0, 10, 5}.intersect(Rect{8, 3, 10, 10})), (Rect{8, 3, 2, 2}));
  EXPECT_TRUE((Rect{0, 0, 3, 3}.intersect(Rect{5, 5, 1, 1})).empty());
  EXPECT_EQ((Rect{2, 2, 10, 5}.inset(1)), (Rect{3, 3, 8, 3}));
  EXPECT_TRUE((Rect{2, 2, 2, 5}.inset(1)).empty());
  EXPECT_TRUE((Rect{2, 2, 1, 1}.inset(1)).empty());
}

TEST(Canvas, StylesLayOver) {
  const Style base{.fg = Color::Yellow, .dim = true};
  EXPECT_EQ(base.patched(Style{.reversed = true}), (Style{.fg = Color::Yellow, .dim = true, .reversed = true}));
  EXPECT_EQ(base.patched(Style{.fg = Color::Cyan, .bold = true}),
            (Style{.fg = Color::Cyan, .bold = true, .dim = true}));
}

}  // namespace
}  // namespace relay::cli::config::tui
