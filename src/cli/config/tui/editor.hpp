#pragma once
// The settings editor's state and what every key does to it. The editor
// changes a working copy of the settings, validates the whole copy after every
// change and writes the file only when the user saves a valid copy.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "cli/config/keys.hpp"
#include "cli/config/tui/canvas.hpp"
#include "config/manager.hpp"
#include "config/model.hpp"
#include "error.hpp"
#include "platform/terminal.hpp"

namespace relay::cli::config::tui {

using keys::ConfigKey;
using keys::Section;

// Moving between sections and rows; the editor starts here.
struct Browse {
  bool operator==(const Browse&) const = default;
};

// Typing a new value for one key.
struct Edit {
  ConfigKey key;
  std::string input;
  std::optional<std::string> error;  // why the last Enter was refused
  bool operator==(const Edit&) const = default;
};

// The add-mount form.
struct AddMount {
  enum Focus : int { Name = 0, Path = 1, ReadOnly = 2 };
  std::string name;
  std::string path;
  bool read_only = false;
  int focus = Name;
  std::optional<std::string> error;
  bool operator==(const AddMount&) const = default;
};

// The unsaved-changes prompt.
struct ConfirmQuit {
  bool operator==(const ConfirmQuit&) const = default;
};

using Mode = std::variant<Browse, Edit, AddMount, ConfirmQuit>;

// What the selected row stands for.
struct MountRow {
  std::size_t index = 0;
  bool operator==(const MountRow&) const = default;
};
struct NoRow {
  bool operator==(const NoRow&) const = default;
};
using Selection = std::variant<ConfigKey, MountRow, NoRow>;

// The message of the last save.
struct SaveStatus {
  std::string text;
  bool failed = false;
  bool operator==(const SaveStatus&) const = default;
};

class Editor {
 public:
  // Starts in Browse on Plugins with `loaded` as both the saved and the working
  // settings, its validation problem (if any) already found.
  Editor(relay::config::ConfigManager manager, relay::config::Config loaded, bool server_running);

  // Draws, reads one event and handles it, until the user leaves; the error of
  // a failed draw or read ends it.
  Status drive(platform::Terminal& terminal);

  // Acts on one key event (presses only; Ctrl+C first in every mode).
  void handle(const platform::KeyEvent& key);
  // Draws the whole screen from the state; changes nothing.
  void render(Canvas& canvas) const;
  // The list row of a key: change mark, name, value.
  Line key_item(ConfigKey key) const;

  // Validates the working copy and writes it; true when it saved. Refuses to
  // overwrite a file another command has changed since it was loaded or saved.
  bool save();
  // After every change of the working copy: its problem, and the selection kept in range.
  void changed();
  // Whether the working copy differs from what was last loaded or saved.
  bool dirty() const;
  Selection selection() const;

  const relay::config::Config& saved() const { return saved_; }
  const relay::config::Config& working() const { return working_; }
  const std::optional<std::string>& problem() const { return problem_; }
  const std::optional<SaveStatus>& status() const { return status_; }
  const Mode& mode() const { return mode_; }
  Section section() const { return section_; }
  std::size_t selected() const { return selected_; }
  bool closed() const { return closed_; }

 private:
  std::size_t row_count() const;
  void close_or_confirm();
  void handle_browse(const platform::KeyEvent& key);
  Mode handle_edit(Edit edit, const platform::KeyEvent& key);
  Mode handle_add_mount(AddMount form, const platform::KeyEvent& key);
  void handle_confirm(const platform::KeyEvent& key);
  // Adds the form's mount to the working copy, or why not.
  Status add_mount(const AddMount& form);
  void toggle(ConfigKey key);
  Status write_if_unchanged();

  void render_sections(Canvas& canvas, Rect area) const;
  void render_detail(Canvas& canvas, Rect area) const;
  void render_add_mount(Canvas& canvas, const AddMount& form) const;

  relay::config::ConfigManager manager_;
  relay::config::Config saved_;
  relay::config::Config working_;
  std::optional<std::string> problem_;
  std::optional<SaveStatus> status_;
  Mode mode_ = Browse{};
  Section section_;
  std::size_t selected_ = 0;
  bool server_running_ = false;
  bool closed_ = false;
};

}  // namespace relay::cli::config::tui
