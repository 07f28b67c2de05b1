// The editor's loop over a scripted terminal: one full draw per event, the
// loop ending when the user leaves or a draw or read fails.
#include <gtest/gtest.h>

#include "cli/config/tui/editor.hpp"
#include "cli/config/tui/editor_keys.hpp"
#include "cli/config/tui/scripted_terminal.hpp"
#include "support/temp_dir.hpp"
#include "util/utf8.hpp"

namespace relay::cli::config::tui {
namespace {

using namespace testing;

std::string first_row(const platform::CellGrid& grid) {
  std::string out;
  for (std::uint16_t x = 0; x < grid.size().width; ++x) util::append_utf8(out, grid.at(x, 0).ch);
  return out;
}

class DriveTest : public ::testing::Test {
 protected:
  Editor open() {
    EXPECT_TRUE(manager_.save(relay::config::Config::defaults()));
    return Editor(manager_, relay::config::Config::defaults(), false);
  }
  relay::testing::TempDir dir_;
  relay::config::ConfigManager manager_{dir_ / "config.json"};
};

TEST_F(DriveTest, DrawsOncePerEventUntilTheUserLeaves) {
  Editor editor = open();
  ScriptedTerminal terminal({100, 30}, {key(KeyCode::Down), ResizeTo{{40, 10}},
                                        KeyEvent{KeyCode::Char, U'q', 0, {}, platform::KeyKind::Release},
                                        ch(' '), ch(' '), ch('q'), ch('x')});
  EXPECT_TRUE(editor.drive(terminal));
  EXPECT_TRUE(editor.closed());
  EXPECT_EQ(terminal.reads(), 6u);  // nothing is read after the q that closed it
  ASSERT_EQ(terminal.frames().size(), 6u);
  EXPECT_EQ(terminal.frames()[1].size(), (platform::Size{100, 30}));
  EXPECT_EQ(terminal.frames()[2].size(), (platform::Size{40, 10}));  // the resize only redraws
  EXPECT_EQ(editor.selected(), 1u);
  EXPECT_TRUE(first_row(terminal.frames()[2]).starts_with(" Quorvane Relay settings "));
  EXPECT_EQ(first_row(terminal.frames()[2]).size(), first_row(terminal.frames()[3]).size());
}

TEST_F(DriveTest, AFailedDrawOrReadEndsTheLoopWithItsError) {
  {
    Editor editor = open();
    ScriptedTerminal terminal({100, 30}, {ch(' '), ch('q')});
    terminal.fail_draw(2, "the screen went away");
    const auto result = editor.drive(terminal);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "the screen went away");
    EXPECT_EQ(terminal.reads(), 1u);
    EXPECT_TRUE(editor.dirty());  // unsaved changes are lost with the loop
  }
  {
    Editor editor = open();
    ScriptedTerminal terminal({100, 30}, {ch(' '), ReadFailure{"failed to read from the terminal: its input has ended"}});
    const auto result = editor.drive(terminal);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "failed to read from the terminal: its input has ended");
    EXPECT_EQ(terminal.frames().size(), 2u);
    EXPECT_FALSE(editor.closed());
  }
}

}  // namespace
}  // namespace relay::cli::config::tui
