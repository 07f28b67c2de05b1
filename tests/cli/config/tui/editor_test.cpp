#include "cli/config/tui/editor.hpp"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "cli/config/tui/editor_keys.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace relay::cli::config::tui {
namespace {

using namespace testing;
using relay::config::Config;
using relay::config::ConfigManager;

ConfigKey key_named(std::string_view name) {
  for (ConfigKey k : ConfigKey::ALL) {
    if (k.name() == name) return k;
  }
  throw std::logic_error("no such key");
}

std::string value(const Config& config, std::string_view name) { return key_named(name).value(config); }

// Which mode, by the order of `Mode`'s alternatives.
enum class M { Browse, Edit, AddMount, ConfirmQuit };

class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "docs");
    std::filesystem::create_directory(dir_ / "work");
  }

  // An editor over `config`, saved first as the settings file.
  Editor open(const Config& config = Config::defaults(), bool server_running = false) {
    EXPECT_TRUE(manager_.save(config));
    return Editor(manager_, config, server_running);
  }

  Config with_mounts(std::initializer_list<const char*> names) const {
    Config config = Config::defaults();
    for (const char* name : names) {
      std::filesystem::create_directories(dir_ / name);
      config.filesystem.mounts.push_back({name, dir_ / name, false});
    }
    return config;
  }

  std::string file_text() const { return platform::read_file(manager_.path()).value_or("<missing>"); }

  relay::testing::TempDir dir_;
  ConfigManager manager_{dir_ / "config.json"};
};

void press(Editor& editor, const std::vector<KeyEvent>& ks) {
  for (const auto& k : ks) editor.handle(k);
}

struct Case {
  const char* name;
  std::vector<KeyEvent> keys;
  M mode;
  Section section;
  std::size_t selected;
  bool closed;
  std::function<void(const Editor&)> check;  // anything else; may be empty
};

void expect_case(const Editor& editor, const Case& c) {
  EXPECT_EQ(editor.mode().index(), static_cast<std::size_t>(c.mode));
  EXPECT_EQ(editor.section(), c.section);
  EXPECT_EQ(editor.selected(), c.selected);
  EXPECT_EQ(editor.closed(), c.closed);
  if (c.check) c.check(editor);
}

TEST_F(EditorTest, BrowseKeys) {
  const KeyEvent down = key(KeyCode::Down), up = key(KeyCode::Up), left = key(KeyCode::Left),
                 right = key(KeyCode::Right), enter = key(KeyCode::Enter);
  const std::vector<Case> cases = {
      {"down stops at the last row", times(7, down), M::Browse, Section::Plugins, 4, false, {}},
      {"j and k move", keys(ch('j'), ch('j'), ch('k')), M::Browse, Section::Plugins, 1, false, {}},
      {"up stops at the first row", keys(down, up, up), M::Browse, Section::Plugins, 0, false, {}},
      {"left from Plugins wraps to Dynamic", keys(down, left), M::Browse, Section::Dynamic, 0, false, {}},
      {"right from Dynamic wraps to Plugins", keys(left, key(KeyCode::Tab)), M::Browse, Section::Plugins, 0, false, {}},
      {"tab, l, shift+tab, h", keys(key(KeyCode::Tab), ch('l'), key(KeyCode::BackTab), ch('l'), ch('h'), right),
       M::Browse, Section::Server, 0, false, {}},
      {"a new section selects its first row", keys(right, right, down, down, right), M::Browse,
       Section::CodingAgent, 0, false, {}},
      {"enter toggles a plugin", keys(times(4, down), enter), M::Browse, Section::Plugins, 4, false,
       [](const Editor& e) {
         EXPECT_EQ(value(e.working(), "shell.enabled"), "true");
         EXPECT_TRUE(e.dirty());
       }},
      {"space twice toggles back", keys(ch(' '), ch(' ')), M::Browse, Section::Plugins, 0, false,
       [](const Editor& e) { EXPECT_FALSE(e.dirty()); }},
      {"space on a value key does nothing", keys(right, right, down, ch(' ')), M::Browse, Section::Server, 1, false,
       [](const Editor& e) { EXPECT_FALSE(e.dirty()); }},
      {"enter on a value key edits its value text", keys(right, right, down, enter), M::Edit, Section::Server, 1,
       false,
       [](const Editor& e) {
         EXPECT_EQ(std::get<Edit>(e.mode()), (Edit{key_named("server.port"), "8080", std::nullopt}));
       }},
      {"r resets the key", keys(ch(' '), ch('r')), M::Browse, Section::Plugins, 0, false,
       [](const Editor& e) { EXPECT_FALSE(e.dirty()); }},
      {"a outside Mounts does nothing", keys(ch('a')), M::Browse, Section::Plugins, 0, false, {}},
      {"a in Mounts opens the form", keys(right, ch('a')), M::AddMount, Section::Mounts, 0, false,
       [](const Editor& e) { EXPECT_EQ(std::get<AddMount>(e.mode()), AddMount{}); }},
      {"q when clean closes", keys(ch('q')), M::Browse, Section::Plugins, 0, true, {}},
      {"esc when clean closes", keys(key(KeyCode::Esc)), M::Browse, Section::Plugins, 0, true, {}},
      {"q with changes asks", keys(ch(' '), ch('q')), M::ConfirmQuit, Section::Plugins, 0, false, {}},
      {"upper case does nothing", keys(ch('J'), ch('Q'), ch('S'), ch('L'), ch(' '), ch('R')), M::Browse,
       Section::Plugins, 0, false,
       [](const Editor& e) {
         EXPECT_TRUE(e.dirty());  // only the space acted
         EXPECT_FALSE(e.status());
       }},
      {"other keys do nothing",
       keys(key(KeyCode::Backspace), key(KeyCode::Home), key(KeyCode::End), key(KeyCode::PageUp),
            key(KeyCode::PageDown), key(KeyCode::Insert), KeyEvent::function(5), ch('x'), key(KeyCode::Delete)),
       M::Browse, Section::Plugins, 0, false, [](const Editor& e) { EXPECT_FALSE(e.dirty()); }},
      {"release and repeat are not handled",
       keys(KeyEvent{KeyCode::Down, 0, 0, {}, platform::KeyKind::Release},
            KeyEvent{KeyCode::Down, 0, 0, {}, platform::KeyKind::Repeat},
            KeyEvent{KeyCode::Char, U'q', 0, {}, platform::KeyKind::Release}),
       M::Browse, Section::Plugins, 0, false, {}},
      {"the Dynamic section is inert",
       keys(left, up, down, enter, ch(' '), ch('r'), ch('d'), ch('a'), key(KeyCode::Delete)), M::Browse,
       Section::Dynamic, 0, false, [](const Editor& e) { EXPECT_FALSE(e.dirty()); }},
      {"ctrl+c when clean closes", keys(ctrl('c')), M::Browse, Section::Plugins, 0, true, {}},
      {"ctrl+c with changes asks", keys(ch(' '), ctrl('c')), M::ConfirmQuit, Section::Plugins, 0, false, {}},
      {"ctrl+s saves like s", keys(ctrl('s')), M::Browse, Section::Plugins, 0, false,
       [](const Editor& e) { EXPECT_EQ(e.status(), (SaveStatus{"Saved.", false})); }},
      {"any key clears the save message", keys(ch('s'), ch('x')), M::Browse, Section::Plugins, 0, false,
       [](const Editor& e) { EXPECT_FALSE(e.status()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Editor editor = open();
    press(editor, c.keys);
    expect_case(editor, c);
  }
}

// Server section, server.port selected, its edit open with "8080".
const std::vector<KeyEvent> kEditPort = keys(key(KeyCode::Right), key(KeyCode::Right), key(KeyCode::Down),
                                             key(KeyCode::Enter));

Edit edit_of(const Editor& e) { return std::get<Edit>(e.mode()); }

TEST_F(EditorTest, EditKeys) {
  const KeyEvent enter = key(KeyCode::Enter), bs = key(KeyCode::Backspace), esc = key(KeyCode::Esc);
  const std::vector<Case> cases = {
      {"typing appends, space included", keys(kEditPort, "1 x"), M::Edit, Section::Server, 1, false,
       [](const Editor& e) { EXPECT_EQ(edit_of(e).input, "80801 x"); }},
      {"backspace removes one character", keys(kEditPort, bs, bs, bs, bs, bs, "é€", bs), M::Edit, Section::Server, 1,
       false, [](const Editor& e) { EXPECT_EQ(edit_of(e).input, "é"); }},
      {"enter applies the value", keys(kEditPort, bs, "1", enter), M::Browse, Section::Server, 1, false,
       [](const Editor& e) {
         EXPECT_EQ(value(e.working(), "server.port"), "8081");
         EXPECT_TRUE(e.dirty());
       }},
      {"a refused value keeps the text and the message", keys(kEditPort, "x", enter, "9"), M::Edit,
       Section::Server, 1, false,
       [](const Editor& e) {
         EXPECT_EQ(edit_of(e), (Edit{key_named("server.port"), "8080x9",
                                     "server.port takes a whole number; '8080x' is not one (invalid digit found in "
                                     "string)"}));
         EXPECT_FALSE(e.dirty());
       }},
      {"the next enter clears the message", keys(kEditPort, "x", enter, bs, enter), M::Browse, Section::Server, 1,
       false, [](const Editor& e) { EXPECT_FALSE(e.dirty()); }},
      {"esc cancels", keys(kEditPort, "5", esc), M::Browse, Section::Server, 1, false,
       [](const Editor& e) { EXPECT_FALSE(e.dirty()); }},
      {"other keys do nothing",
       keys(kEditPort, key(KeyCode::Left), key(KeyCode::Up), key(KeyCode::Tab), key(KeyCode::Delete),
            key(KeyCode::Home), KeyEvent::function(2)),
       M::Edit, Section::Server, 1, false, [](const Editor& e) { EXPECT_EQ(edit_of(e).input, "8080"); }},
      {"ctrl+c drops the edit and closes a clean editor", keys(kEditPort, "123", ctrl('c')), M::Browse,
       Section::Server, 1, true, {}},
      {"ctrl+c with earlier changes asks", keys(ch(' '), kEditPort, "1", ctrl('c')), M::ConfirmQuit,
       Section::Server, 1, false, [](const Editor& e) { EXPECT_EQ(value(e.working(), "server.port"), "8080"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Editor editor = open();
    press(editor, c.keys);
    expect_case(editor, c);
  }
}

AddMount form_of(const Editor& e) { return std::get<AddMount>(e.mode()); }

TEST_F(EditorTest, AddMountKeys) {
  const KeyEvent tab = key(KeyCode::Tab), btab = key(KeyCode::BackTab), enter = key(KeyCode::Enter),
                 bs = key(KeyCode::Backspace);
  const auto open_form = keys(key(KeyCode::Right), ch('a'));
  const std::string docs = (dir_ / "docs").string();
  const std::string missing = (dir_ / "missing").string();
  auto form_is = [](AddMount want) { return [want](const Editor& e) { EXPECT_EQ(form_of(e), want); }; };
  const std::vector<Case> cases = {
      {"tab and down move forward, wrapping", keys(open_form, tab, key(KeyCode::Down), tab), M::AddMount,
       Section::Mounts, 0, false, form_is(AddMount{"", "", false, AddMount::Name, std::nullopt})},
      {"shift+tab and up move backward", keys(open_form, btab), M::AddMount, Section::Mounts, 0, false,
       form_is(AddMount{"", "", false, AddMount::ReadOnly, std::nullopt})},
      {"typing goes to the focused field", keys(open_form, "dx", bs, "ocs", tab, "/tmp", key(KeyCode::Up), "!"),
       M::AddMount, Section::Mounts, 0, false, form_is(AddMount{"docs!", "/tmp", false, AddMount::Name, std::nullopt})},
      {"space toggles read-only there, other characters do nothing",
       keys(open_form, btab, ch(' '), ch('x'), bs, ch(' '), ch(' ')), M::AddMount, Section::Mounts, 0, false,
       form_is(AddMount{"", "", true, AddMount::ReadOnly, std::nullopt})},
      {"other keys do nothing", keys(open_form, "n", key(KeyCode::Left), key(KeyCode::Delete), key(KeyCode::Home)),
       M::AddMount, Section::Mounts, 0, false, form_is(AddMount{"n", "", false, AddMount::Name, std::nullopt})},
      {"esc closes without adding", keys(open_form, "docs", key(KeyCode::Esc)), M::Browse, Section::Mounts, 0, false,
       [](const Editor& e) { EXPECT_FALSE(e.dirty()); }},
      {"a blank path is refused", keys(open_form, "docs", tab, "   ", enter), M::AddMount, Section::Mounts, 0, false,
       form_is(AddMount{"docs", "   ", false, AddMount::Path, "cannot make an empty path absolute"})},
      {"a bad name is refused", keys(open_form, "Docs", tab, docs, btab, btab, ch(' '), enter), M::AddMount,
       Section::Mounts, 0, false,
       form_is(AddMount{"Docs", docs, true, AddMount::ReadOnly,
                        "invalid filesystem mount name 'Docs': use lower case letters, digits, '-' and '_'"})},
      {"a missing directory is refused", keys(open_form, "gone", tab, missing, enter, "x"), M::AddMount,
       Section::Mounts, 0, false,
       form_is(AddMount{"gone", missing + "x", false, AddMount::Path,
                        "filesystem mount 'gone' path must be an existing directory"})},
      {"ctrl+c drops the form of a clean editor", keys(open_form, "docs", ctrl('c')), M::Browse, Section::Mounts, 0,
       true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Editor editor = open();
    press(editor, c.keys);
    expect_case(editor, c);
  }
}

TEST_F(EditorTest, AddingAMountSelectsItAndLeavesTheFilesystemSwitch) {
  Config config = with_mounts({"work"});
  config.filesystem.enabled = false;
  Editor editor = open(config);
  // Typed relative to the current directory, with blanks around both fields.
  const auto relative = std::filesystem::relative(dir_ / "docs", std::filesystem::current_path()).string();
  press(editor, keys(key(KeyCode::Right), ch('a'), " docs ", key(KeyCode::Tab), "  " + relative + "  ",
                     key(KeyCode::Tab), ch(' '), key(KeyCode::Enter)));
  EXPECT_EQ(editor.mode().index(), static_cast<std::size_t>(M::Browse));
  EXPECT_EQ(editor.section(), Section::Mounts);
  EXPECT_EQ(editor.selection(), Selection(MountRow{1}));
  const auto& mounts = editor.working().filesystem.mounts;
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[1].name, "docs");
  EXPECT_TRUE(mounts[1].path.is_absolute());
  EXPECT_TRUE(std::filesystem::equivalent(mounts[1].path, dir_ / "docs"));
  EXPECT_TRUE(mounts[1].read_only);
  EXPECT_FALSE(editor.working().filesystem.enabled);

  // The same name again is refused with the form kept.
  press(editor, keys(ch('a'), "docs", key(KeyCode::Tab), (dir_ / "work").string(), key(KeyCode::Enter)));
  EXPECT_EQ(form_of(editor).error, "duplicate filesystem mount name: docs");
  EXPECT_EQ(editor.working().filesystem.mounts.size(), 2u);
}

TEST_F(EditorTest, MountRows) {
  const KeyEvent right = key(KeyCode::Right), down = key(KeyCode::Down);
  const std::vector<Case> cases = {
      {"space and enter toggle read-only", keys(right, down, ch(' '), key(KeyCode::Enter), ch(' ')), M::Browse,
       Section::Mounts, 1, false,
       [](const Editor& e) {
         EXPECT_TRUE(e.working().filesystem.mounts[1].read_only);
         EXPECT_FALSE(e.working().filesystem.mounts[0].read_only);
       }},
      {"removing the last row selects the new last row", keys(right, down, down, ch('d')), M::Browse,
       Section::Mounts, 1, false,
       [](const Editor& e) {
         ASSERT_EQ(e.working().filesystem.mounts.size(), 2u);
         EXPECT_EQ(e.working().filesystem.mounts[1].name, "b");
       }},
      {"delete removes too, the rows after moving up", keys(right, key(KeyCode::Delete)), M::Browse,
       Section::Mounts, 0, false,
       [](const Editor& e) {
         ASSERT_EQ(e.working().filesystem.mounts.size(), 2u);
         EXPECT_EQ(e.working().filesystem.mounts[0].name, "b");
       }},
      {"removing every mount leaves nothing selectable", keys(right, ch('d'), ch('d'), ch('d'), ch('d'), ch(' ')),
       M::Browse, Section::Mounts, 0, false,
       [](const Editor& e) {
         EXPECT_TRUE(e.working().filesystem.mounts.empty());
         EXPECT_EQ(e.selection(), Selection(NoRow{}));
         EXPECT_TRUE(e.dirty());
       }},
      {"r does nothing on a mount", keys(right, ch('r')), M::Browse, Section::Mounts, 0, false,
       [](const Editor& e) { EXPECT_FALSE(e.dirty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Editor editor = open(with_mounts({"a", "b", "c"}));
    press(editor, c.keys);
    expect_case(editor, c);
  }
}

TEST_F(EditorTest, ConfirmQuitKeys) {
  const auto change_and_quit = keys(ch(' '), ch('q'));
  const std::vector<Case> cases = {
      {"d closes without saving", keys(change_and_quit, ch('d')), M::Browse, Section::Plugins, 0, true, {}},
      {"esc goes back to browsing", keys(change_and_quit, key(KeyCode::Esc)), M::Browse, Section::Plugins, 0, false,
       [](const Editor& e) { EXPECT_TRUE(e.dirty()); }},
      {"s saves and closes", keys(change_and_quit, ch('s')), M::Browse, Section::Plugins, 0, true,
       [](const Editor& e) { EXPECT_FALSE(e.dirty()); }},
      {"other keys keep the prompt", keys(change_and_quit, ch('x'), ch('S'), ch('D'), ch('q'), key(KeyCode::Enter)),
       M::ConfirmQuit, Section::Plugins, 0, false, {}},
      {"ctrl+c keeps the prompt", keys(change_and_quit, ctrl('c')), M::ConfirmQuit, Section::Plugins, 0, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Editor editor = open();
    const std::string before = file_text();
    press(editor, c.keys);
    expect_case(editor, c);
    if (c.closed && !editor.dirty()) {
      EXPECT_NE(file_text(), before);
    } else {
      EXPECT_EQ(file_text(), before);
    }
  }
}

TEST_F(EditorTest, SaveWritesOnlyAValidCopyOverAnUnchangedFile) {
  const auto toggle_shell = keys(times(4, key(KeyCode::Down)), ch(' '));
  const auto zero_sessions = keys(times(3, key(KeyCode::Right)), times(5, key(KeyCode::Down)), key(KeyCode::Enter),
                                  key(KeyCode::Backspace), key(KeyCode::Backspace), "0", key(KeyCode::Enter));
  struct SaveCase {
    const char* name;
    bool server_running;
    std::vector<KeyEvent> change;
    std::function<void()> meanwhile;  // what another program does to the files before the save
    std::string want;                 // the status, or its start for a failure with a system message
    bool failed;
  };
  const std::vector<SaveCase> cases = {
      {"unchanged: written again", false, {}, {}, "Saved.", false},
      {"with a server running", true, toggle_shell, {}, "Saved. Restart `quorvane-relay serve` to apply.", false},
      {"an invalid copy", false, zero_sessions, {}, "Not saved: opencode_acp.max_sessions must be at least 1", true},
      {"a file another command changed", false, toggle_shell,
       [this] {
         ASSERT_TRUE(ConfigManager(manager_.path()).update([](Config& c) { return key_named("server.port").set(c, "9999"); }));
       },
       "Not saved: the settings file was changed by another command; quit and reopen to see it", true},
      {"a missing file counts as unchanged", false, toggle_shell, [this] { std::filesystem::remove(manager_.path()); },
       "Saved.", false},
      {"a file that does not parse", false, toggle_shell, [this] { std::ofstream(manager_.path()) << "{\"server\": 1"; },
       "Not saved: Failed to parse config file: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Config loaded = Config::defaults();
    Editor editor = open(loaded, c.server_running);
    press(editor, c.change);
    const Config working = editor.working();
    if (c.meanwhile) c.meanwhile();
    const std::string before = file_text();

    const bool saved = editor.save();
    ASSERT_TRUE(editor.status());
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(editor.status()->text.starts_with(c.want)) << editor.status()->text;
    } else {
      EXPECT_EQ(editor.status()->text, c.want);
    }
    EXPECT_EQ(editor.status()->failed, c.failed);
    EXPECT_EQ(saved, !c.failed);
    EXPECT_EQ(editor.working(), working);  // a refused save keeps the changes
    if (saved) {
      EXPECT_EQ(editor.saved(), working);
      EXPECT_EQ(relay::config::from_text(file_text()), working);
    } else {
      EXPECT_EQ(editor.saved(), loaded);
      EXPECT_EQ(file_text(), before);
    }
  }
}

TEST_F(EditorTest, AFailedWriteShowsEveryCauseAndKeepsTheChanges) {
  // A settings file whose name leaves no room for a temporary name beside it.
  const auto path = dir_ / (std::string(240, 'c') + ".json");
  const Config loaded = Config::defaults();
  std::ofstream(path) << *relay::config::to_text(loaded);
  const std::string before = platform::read_file(path).value();
  Editor editor(ConfigManager(path), loaded, false);
  press(editor, keys(times(4, key(KeyCode::Down)), ch(' ')));
  const Config working = editor.working();
  ASSERT_NE(working, loaded);

  EXPECT_FALSE(editor.save());
  ASSERT_TRUE(editor.status());
  const std::string& text = editor.status()->text;
  const std::string start = fmt::format("Not saved: Failed to write config file: \"{}.", path.string());
  const std::string end = ".tmp\": File name too long (os error 36)";
  EXPECT_TRUE(text.starts_with(start) && text.ends_with(end) && text.size() == start.size() + 12 + end.size()) << text;
  EXPECT_TRUE(editor.status()->failed);
  EXPECT_EQ(editor.working(), working);
  EXPECT_EQ(editor.saved(), loaded);
  EXPECT_EQ(platform::read_file(path).value(), before);
}

TEST_F(EditorTest, AnInvalidStoredCopyOpensWithItsProblem) {
  Config config = Config::defaults();
  config.audio.max_concurrent_clips = 99;
  Editor editor = open(config);
  EXPECT_EQ(editor.problem(), "audio.max_concurrent_clips must be between 1 and 32");
  press(editor, keys(ch('s')));
  EXPECT_EQ(editor.status(), (SaveStatus{"Not saved: audio.max_concurrent_clips must be between 1 and 32", true}));
  // Fixed, the problem goes.
  press(editor, keys(times(4, key(KeyCode::Right)), key(KeyCode::Down), ch('r')));
  EXPECT_EQ(editor.problem(), std::nullopt);
}

}  // namespace
}  // namespace relay::cli::config::tui
