// The editor's screen, drawn on a memory canvas and read back as text rows
// and a few cells' styles.
#include <filesystem>

#include <gtest/gtest.h>

#include "cli/config/tui/canvas_text.hpp"
#include "cli/config/tui/editor.hpp"
#include "cli/config/tui/editor_keys.hpp"
#include "support/temp_dir.hpp"

namespace relay::cli::config::tui {
namespace {

using namespace testing;
using relay::config::Config;
using relay::config::ConfigManager;
using Rows = std::vector<std::string>;

const Style kNone{};
const Style kDim{.dim = true};
const Style kBold{.bold = true};
const Style kYellow{.fg = Color::Yellow};
const Style kGreen{.fg = Color::Green};
const Style kRed{.fg = Color::Red};
const Style kCyan{.fg = Color::Cyan};
const Style kReversed{.reversed = true};

// At 100 × 30: the header is row 0; the detail list starts at row 2 and
// column 17, its help text fills rows 24 to 26; the footer is rows 28 and 29.
constexpr std::uint16_t kTop = 2, kLeft = 17, kHelpTop = 24, kStatusRow = 28, kHintRow = 29;
constexpr std::uint16_t kValueColumn = kLeft + 33;  // after the mark, a space, the name in 30 and a space

const KeyEvent kDown = key(KeyCode::Down), kRight = key(KeyCode::Right), kLeftKey = key(KeyCode::Left),
               kEnter = key(KeyCode::Enter), kBs = key(KeyCode::Backspace), kTab = key(KeyCode::Tab),
               kEsc = key(KeyCode::Esc);

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(dir_ / "docs"); }

  Editor open(const Config& config = Config::defaults(), bool server_running = false) {
    EXPECT_TRUE(manager_.save(config));
    return Editor(manager_, config, server_running);
  }

  static Canvas draw(const Editor& editor, platform::Size size = {100, 30}) {
    Canvas canvas(size);
    editor.render(canvas);
    return canvas;
  }

  relay::testing::TempDir dir_;
  ConfigManager manager_{dir_ / "config.json"};
};

void press(Editor& editor, const std::vector<KeyEvent>& ks) {
  for (const auto& k : ks) editor.handle(k);
}

// Row `i` of the detail list, without the pane's borders and trailing blanks.
std::string detail_row(const Canvas& canvas, std::uint16_t i) {
  std::string row;
  for (std::uint16_t x = kLeft; x + 1 < canvas.size().width; ++x) util::append_utf8(row, canvas.cell(x, kTop + i).ch);
  while (!row.empty() && row.back() == ' ') row.pop_back();
  return row;
}

Rows detail_rows(const Canvas& canvas, std::uint16_t count) {
  Rows rows;
  for (std::uint16_t i = 0; i < count; ++i) rows.push_back(detail_row(canvas, i));
  return rows;
}

TEST_F(ScreenTest, TheFirstScreen) {
  const Canvas canvas = draw(open());
  const std::string path = manager_.path().string();
  EXPECT_EQ(row_text(canvas, 0), " Quorvane Relay settings " + path);
  EXPECT_EQ(canvas.cell(1, 0).style, kBold);
  EXPECT_EQ(canvas.cell(25, 0).style, kDim);
  EXPECT_TRUE(row_text(canvas, 1).starts_with("┌ Sections ────┐┌ Plugins ───"));
  EXPECT_EQ(detail_rows(canvas, 6), (Rows{
                                        "  hue.enabled                    [x] on",
                                        "  filesystem.enabled             [x] on, waiting for a filesystem mount",
                                        "  opencode_acp.enabled           [x] on, waiting for a filesystem mount",
                                        "  audio.enabled                  [x] on",
                                        "  shell.enabled                  [ ] off",
                                        "",
                                    }));
  // The first row is highlighted across the pane; the states have their colours.
  EXPECT_EQ(canvas.cell(kLeft, kTop).style, kReversed);
  EXPECT_EQ(canvas.cell(kValueColumn, kTop).style, kGreen.patched(kReversed));
  EXPECT_EQ(canvas.cell(98, kTop).style, kReversed);
  EXPECT_EQ(canvas.cell(kValueColumn, kTop + 1).style, kYellow);
  EXPECT_EQ(canvas.cell(kValueColumn, kTop + 4).style, kDim);
  EXPECT_EQ(canvas.cell(kLeft, kTop + 4).style, kNone);
  // Sections: the current one marked, green and bold; the others plain.
  EXPECT_TRUE(row_text(canvas, 2).starts_with("│› Plugins     │"));
  EXPECT_TRUE(row_text(canvas, 3).starts_with("│  Mounts      │"));
  EXPECT_TRUE(row_text(canvas, 7).starts_with("│  Dynamic     │"));
  EXPECT_EQ(canvas.cell(3, 2).style, kGreen.patched(kBold));
  EXPECT_EQ(canvas.cell(3, 3).style, kNone);
  // Help, an empty status line, the hints.
  EXPECT_EQ(detail_row(canvas, kHelpTop - kTop), "Control Hue lights, rooms, and scenes through the paired bridge.");
  EXPECT_EQ(canvas.cell(kLeft, kHelpTop).style, kDim);
  EXPECT_EQ(row_text(canvas, kStatusRow), "");
  EXPECT_EQ(row_text(canvas, kHintRow), "↑↓ move · ←→ section · enter edit · space toggle · r reset · s save · q quit");
  EXPECT_EQ(canvas.cell(0, kHintRow).style, kDim);
}

TEST_F(ScreenTest, ChangeMarksFollowValueTextsAndTheHeaderFollowsTheWholeCopy) {
  const auto edit_port = keys(kRight, kRight, kDown, kEnter, kBs);
  struct Case {
    const char* name;
    std::vector<KeyEvent> keys;
    bool unsaved;
    std::string marked_row;  // the one row with "*", or "" for none
  };
  const std::vector<Case> cases = {
      {"a toggle", keys(times(4, kDown), ch(' ')), true, "* shell.enabled                  [x] on, waiting for a filesystem mount"},
      {"a toggle and back", keys(times(4, kDown), ch(' '), kEnter), false, ""},
      {"a port changed", keys(edit_port, "1", kEnter), true, "* server.port                    8081"},
      {"a port changed and back", keys(edit_port, "1", kEnter, kEnter, kBs, "0", kEnter), false, ""},
      {"a mount added: no key changed",
       keys(kRight, ch('a'), "docs", kTab, (dir_ / "docs").string(), kEnter, kRight), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Editor editor = open();
    press(editor, c.keys);
    const Canvas canvas = draw(editor);
    EXPECT_EQ(row_text(canvas, 0).ends_with("  unsaved changes"), c.unsaved) << row_text(canvas, 0);
    if (c.unsaved) {
      const auto last = static_cast<std::uint16_t>(util::utf8_length(row_text(canvas, 0)) - 1);
      EXPECT_EQ(canvas.cell(last, 0).style, kYellow);
    }
    std::string marked;
    for (std::uint16_t i = 0; i < 6; ++i) {
      if (detail_row(canvas, i).starts_with("*")) marked = detail_row(canvas, i);
    }
    EXPECT_EQ(marked, c.marked_row);
  }
}

TEST_F(ScreenTest, PluginStatesCountTheWorkingMounts) {
  Config config = Config::defaults();
  config.filesystem.mounts.push_back({"docs", dir_ / "docs", false});
  config.filesystem.enabled = false;
  config.shell.enabled = true;
  const Canvas canvas = draw(open(config));
  EXPECT_EQ(detail_rows(canvas, 5), (Rows{
                                        "  hue.enabled                    [x] on",
                                        "  filesystem.enabled             [ ] off",
                                        "  opencode_acp.enabled           [x] on",
                                        "  audio.enabled                  [x] on",
                                        "  shell.enabled                  [x] on",
                                    }));
  EXPECT_EQ(canvas.cell(kValueColumn, kTop + 4).style, kGreen);
}

TEST_F(ScreenTest, ValuesUnsetAndBeingEdited) {
  Editor editor = open();
  press(editor, keys(kRight, kRight, times(3, kDown)));
  Canvas canvas = draw(editor);
  EXPECT_EQ(detail_row(canvas, 3), "  server.tls_cert_path           (not set)");
  EXPECT_EQ(canvas.cell(kValueColumn, kTop + 3).style, kDim.patched(kReversed));
  EXPECT_EQ(detail_row(canvas, 1), "  server.port                    8080");
  EXPECT_EQ(detail_row(canvas, kHelpTop - kTop), "TLS certificate file. With a key, the API serves HTTPS.");

  press(editor, keys(kEnter, "/etc/c"));
  canvas = draw(editor);
  EXPECT_EQ(detail_row(canvas, 3), "  server.tls_cert_path           /etc/c▏");
  EXPECT_EQ(canvas.cell(kValueColumn, kTop + 3).style, kCyan.patched(kReversed));
  EXPECT_EQ(row_text(canvas, kHintRow), "enter apply · esc cancel");

  // A refused value: its message replaces the help until the next Enter or Esc.
  press(editor, keys(kEsc, key(KeyCode::Up), key(KeyCode::Up), kEnter, "x", kEnter, "y"));
  canvas = draw(editor);
  EXPECT_EQ(detail_row(canvas, 1), "  server.port                    8080xy▏");
  EXPECT_EQ(detail_row(canvas, kHelpTop - kTop),
            "server.port takes a whole number; '8080x' is not one (invalid digit found in");
  EXPECT_EQ(detail_row(canvas, kHelpTop - kTop + 1), "string)");
}

TEST_F(ScreenTest, MountsAndTheDynamicSection) {
  Editor editor = open();
  press(editor, keys(kRight));
  Canvas canvas = draw(editor);
  EXPECT_TRUE(row_text(canvas, 1).find("┌ Mounts ─") != std::string::npos);
  EXPECT_EQ(detail_rows(canvas, 2), (Rows{"No mounts. Press a to add one.", ""}));
  EXPECT_EQ(canvas.cell(kLeft, kTop).style, kDim);  // not highlighted
  EXPECT_EQ(detail_row(canvas, kHelpTop - kTop), "");
  EXPECT_EQ(row_text(canvas, kHintRow), "↑↓ move · ←→ section · a add · d remove · space read-only · s save · q quit");

  press(editor, keys(ch('a'), "docs", kTab, (dir_ / "docs").string(), kTab, ch(' '), kEnter));
  canvas = draw(editor);
  EXPECT_EQ(detail_row(canvas, 0), "docs             " + (dir_ / "docs").string() + "  (read-only)");
  EXPECT_EQ(canvas.cell(kLeft, kTop).style, kReversed);
  EXPECT_EQ(detail_row(canvas, kHelpTop - kTop), "Space toggles read-only. d removes the mount; a adds another.");

  // Never paired: the note and the enabled row only.
  press(editor, keys(kLeftKey, kLeftKey));
  canvas = draw(editor);
  EXPECT_EQ(detail_rows(canvas, 3),
            (Rows{"Managed by `quorvane-relay dynamic pair`; read-only here.", "  enabled        no", ""}));
  EXPECT_EQ(canvas.cell(kLeft, kTop).style, kDim);
  EXPECT_EQ(canvas.cell(kLeft + 2, kTop + 1).style, kNone);

  Config paired = Config::defaults();
  paired.dynamic.enabled = true;
  paired.dynamic.workspace_id = "ws-1";
  paired.dynamic.connection_id = "conn-2";
  paired.dynamic.api_base_url = "https://api.example";
  Editor shown = open(paired);
  press(shown, keys(kLeftKey));
  EXPECT_EQ(detail_rows(draw(shown), 6), (Rows{
                                             "Managed by `quorvane-relay dynamic pair`; read-only here.",
                                             "  enabled        yes",
                                             "  workspace      ws-1",
                                             "  connection     conn-2",
                                             "  api            https://api.example",
                                             "",
                                         }));
}

TEST_F(ScreenTest, TheStatusLine) {
  Config invalid = Config::defaults();
  invalid.audio.max_clip_bytes = 1;
  const std::string problem = "audio.max_clip_bytes must be between 65536 and 16777216";
  struct Case {
    const char* name;
    Config config;
    bool server_running;
    std::vector<KeyEvent> keys;
    std::string line;
    Style style;
  };
  const std::vector<Case> cases = {
      {"saved", Config::defaults(), false, keys(ch('s')), "Saved.", kGreen},
      {"saved with a server running", Config::defaults(), true, keys(ch('s')),
       "Saved. Restart `quorvane-relay serve` to apply.", kGreen},
      {"gone at the next key", Config::defaults(), false, keys(ch('s'), kDown), "", kNone},
      {"a problem", invalid, false, keys(), "Will not save: " + problem, kRed},
      {"a refused save hides the problem", invalid, false, keys(ch('s')), "Not saved: " + problem, kRed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Editor editor = open(c.config, c.server_running);
    press(editor, c.keys);
    const Canvas canvas = draw(editor);
    EXPECT_EQ(row_text(canvas, kStatusRow), c.line);
    EXPECT_EQ(canvas.cell(0, kStatusRow).style, c.style);
    // The header is cut at the screen's edge: the long temporary path leaves room for the note's start.
    EXPECT_EQ(row_text(canvas, 0).find("  serve is running") != std::string::npos, c.server_running);
  }
}

TEST_F(ScreenTest, TheQuitPrompt) {
  Editor editor = open();
  press(editor, keys(ch(' '), ch('q')));
  const Canvas canvas = draw(editor);
  EXPECT_EQ(row_text(canvas, kHintRow), "Unsaved changes. s save and quit · d discard and quit · esc keep editing");
  EXPECT_EQ(canvas.cell(0, kHintRow).style, kYellow.patched(kDim));
}

TEST_F(ScreenTest, TheAddMountWindow) {
  Editor editor = open();
  const std::string long_path = "/" + std::string(70, 'p') + "/end";
  press(editor, keys(kRight, ch('a'), "Bad", kTab, long_path, kEnter));
  const Canvas canvas = draw(editor);
  // 64 × 8, centred: columns 18 to 81, rows 11 to 18.
  EXPECT_EQ(canvas.cell(18, 11).ch, U'┌');
  EXPECT_EQ(canvas.cell(81, 18).ch, U'┘');
  auto window_row = [&](std::uint16_t y) {
    std::string row;
    for (std::uint16_t x = 19; x < 81; ++x) util::append_utf8(row, canvas.cell(x, y).ch);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    return row;
  };
  std::string top = " Add mount ";
  for (int i = 0; i < 51; ++i) top += "─";
  EXPECT_EQ(window_row(11), top);
  // The long path wraps inside; the lines after it that do not fit are not shown.
  EXPECT_EQ((Rows{window_row(12), window_row(13), window_row(14), window_row(15), window_row(16), window_row(17)}),
            (Rows{"Name       Bad▏", "Path", "/" + std::string(61, 'p'), std::string(9, 'p') + "/end▏",
                  "Read-only  [ ]", ""}));
  EXPECT_EQ(canvas.cell(19, 12).style, kNone);
  EXPECT_EQ(canvas.cell(19, 13).style, kReversed);  // the focused field
  EXPECT_EQ(canvas.cell(19, 15).style, kReversed);
  EXPECT_EQ(canvas.cell(19, 16).style, kNone);
  EXPECT_EQ(canvas.cell(17, 12).ch, U' ');  // the window's surroundings stay as drawn
  EXPECT_EQ(row_text(canvas, kHintRow), "tab next field · space toggles read-only · enter add · esc cancel");

  // A short path leaves room for the refusal, in red.
  Editor other = open();
  press(other, keys(kRight, ch('a'), "Bad", kTab, "/tmp", kEnter));
  const Canvas small_form = draw(other);
  std::string error;
  for (std::uint16_t x = 19; x < 81; ++x) util::append_utf8(error, small_form.cell(x, 16).ch);
  while (error.ends_with(' ')) error.pop_back();
  EXPECT_EQ(error, "invalid filesystem mount name 'Bad': use lower case letters,");
  EXPECT_EQ(small_form.cell(19, 16).style, kRed);
}

TEST_F(ScreenTest, ALongListScrollsToTheSelection) {
  Editor editor = open();
  press(editor, keys(kRight, kRight, kRight, times(5, kDown)));  // Coding agent, its sixth row
  // 60 × 12: the detail list has 4 rows, so rows 2 to 5 show.
  const Canvas canvas = draw(editor, {60, 12});
  const Rows shown = detail_rows(canvas, 4);
  EXPECT_TRUE(shown[0].starts_with("  opencode_acp.opencode.args")) << shown[0];
  EXPECT_TRUE(shown[3].starts_with("  opencode_acp.max_sessions")) << shown[3];
  EXPECT_EQ(canvas.cell(kLeft, 5).style, kReversed);
}

TEST_F(ScreenTest, AnySizeDraws) {
  const std::vector<std::vector<KeyEvent>> states = {
      keys(), keys(kRight, ch('a'), "docs"), keys(kRight, kRight, kEnter, "x"), keys(ch(' '), ch('q'))};
  for (const auto& state : states) {
    Editor e = open();
    press(e, state);
    for (platform::Size size : {platform::Size{0, 0}, platform::Size{1, 1}, platform::Size{2, 2},
                                platform::Size{10, 3}, platform::Size{20, 8}, platform::Size{63, 7},
                                platform::Size{300, 100}}) {
      SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
      draw(e, size);
    }
  }
}

TEST_F(ScreenTest, ControlCharactersFromTheFileAreNotSent) {
  Config config = Config::defaults();
  config.server.host = "evil\x1b]0;title\x07host";
  Editor editor = open(config);
  press(editor, keys(kRight, kRight));
  EXPECT_EQ(detail_row(draw(editor), 0), "  server.host                    evil\uFFFD]0;title\uFFFDhost");
}

}  // namespace
}  // namespace relay::cli::config::tui
