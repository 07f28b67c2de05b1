#include "cli/config/tui/editor.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/absolute_path.hpp"
#include "util/quote.hpp"
#include "util/utf8.hpp"

namespace relay::cli::config::tui {
namespace {

using platform::KeyCode;
using platform::KeyEvent;

bool is_char(const KeyEvent& key, char32_t c) { return key.code == KeyCode::Char && key.ch == c; }

// Removes the last character (not byte) of `text`.
void pop_character(std::string& text) {
  std::size_t last = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    last = pos;
    util::utf8_next(text, pos);
  }
  text.resize(last);
}

bool is_plugin_key(ConfigKey key) { return key.plugin().has_value(); }

std::size_t section_index(Section section) {
  const auto& all = Section::ALL;
  return static_cast<std::size_t>(std::find(all.begin(), all.end(), section) - all.begin());
}

}  // namespace

Editor::Editor(relay::config::ConfigManager manager, relay::config::Config loaded, bool server_running)
    : manager_(std::move(manager)),
      saved_(loaded),
      working_(std::move(loaded)),
      section_(Section::Plugins),
      server_running_(server_running) {
  changed();
}

Status Editor::drive(platform::Terminal& terminal) {
  while (!closed_) {
    Canvas canvas(terminal.size());
    render(canvas);
    RELAY_CHECK(terminal.draw(canvas.grid()));
    RELAY_TRY(event, terminal.read_event());
    if (const auto* key = std::get_if<KeyEvent>(&event)) handle(*key);
  }
  return {};
}

void Editor::handle(const KeyEvent& key) {
  if (key.kind != platform::KeyKind::Press) return;
  if (is_char(key, U'c') && key.mods.ctrl) {
    close_or_confirm();
    return;
  }
  Mode mode = std::exchange(mode_, Browse{});
  std::visit(
      [&](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Browse>) {
          handle_browse(key);
        } else if constexpr (std::is_same_v<M, Edit>) {
          mode_ = handle_edit(std::move(m), key);
        } else if constexpr (std::is_same_v<M, AddMount>) {
          mode_ = handle_add_mount(std::move(m), key);
        } else {
          handle_confirm(key);
        }
      },
      std::move(mode));
}

void Editor::close_or_confirm() {
  // An open edit or form is dropped either way.
  if (dirty()) {
    mode_ = ConfirmQuit{};
  } else {
    mode_ = Browse{};
    closed_ = true;
  }
}

void Editor::handle_browse(const KeyEvent& key) {
  status_.reset();
  const auto sections = Section::ALL.size();
  const auto here = section_index(section_);
  const Selection sel = selection();
  if (key.code == KeyCode::Up || is_char(key, U'k')) {
    if (selected_ > 0) --selected_;
  } else if (key.code == KeyCode::Down || is_char(key, U'j')) {
    if (selected_ + 1 < row_count()) ++selected_;
  } else if (key.code == KeyCode::Left || key.code == KeyCode::BackTab || is_char(key, U'h')) {
    section_ = Section::ALL[(here + sections - 1) % sections];
    selected_ = 0;
  } else if (key.code == KeyCode::Right || key.code == KeyCode::Tab || is_char(key, U'l')) {
    section_ = Section::ALL[(here + 1) % sections];
    selected_ = 0;
  } else if (key.code == KeyCode::Enter || is_char(key, U' ')) {
    const bool enter = key.code == KeyCode::Enter;
    if (const auto* k = std::get_if<ConfigKey>(&sel)) {
      if (is_plugin_key(*k)) {
        toggle(*k);
      } else if (enter) {
        mode_ = Edit{*k, k->value(working_), std::nullopt};
      }
    } else if (const auto* m = std::get_if<MountRow>(&sel)) {
      auto& mount = working_.filesystem.mounts[m->index];
      mount.read_only = !mount.read_only;
      changed();
    }
  } else if (is_char(key, U'r')) {
    if (const auto* k = std::get_if<ConfigKey>(&sel)) {
      k->reset(working_);
      changed();
    }
  } else if (is_char(key, U'a')) {
    if (section_ == Section::Mounts) mode_ = AddMount{};
  } else if (is_char(key, U'd') || key.code == KeyCode::Delete) {
    if (const auto* m = std::get_if<MountRow>(&sel)) {
      auto& mounts = working_.filesystem.mounts;
      mounts.erase(mounts.begin() + static_cast<std::ptrdiff_t>(m->index));
      changed();
    }
  } else if (is_char(key, U's')) {
    save();
  } else if (is_char(key, U'q') || key.code == KeyCode::Esc) {
    close_or_confirm();
  }
}

Mode Editor::handle_edit(Edit edit, const KeyEvent& key) {
  switch (key.code) {
    case KeyCode::Char:
      util::append_utf8(edit.input, key.ch);
      return edit;
    case KeyCode::Backspace:
      pop_character(edit.input);
      return edit;
    case KeyCode::Enter:
      if (auto set = edit.key.set(working_, edit.input); !set) {
        edit.error = set.error().message();
        return edit;
      }
      changed();
      return Browse{};
    case KeyCode::Esc:
      return Browse{};
    default:
      return edit;
  }
}

Mode Editor::handle_add_mount(AddMount form, const KeyEvent& key) {
  std::string* field = form.focus == AddMount::Name ? &form.name : form.focus == AddMount::Path ? &form.path : nullptr;
  switch (key.code) {
    case KeyCode::Tab:
    case KeyCode::Down:
      form.focus = (form.focus + 1) % 3;
      return form;
    case KeyCode::BackTab:
    case KeyCode::Up:
      form.focus = (form.focus + 2) % 3;
      return form;
    case KeyCode::Char:
      if (field) {
        util::append_utf8(*field, key.ch);
      } else if (key.ch == U' ') {
        form.read_only = !form.read_only;
      }
      return form;
    case KeyCode::Backspace:
      if (field) pop_character(*field);
      return form;
    case KeyCode::Enter:
      if (auto added = add_mount(form); !added) {
        form.error = added.error().message();
        return form;
      }
      return Browse{};
    case KeyCode::Esc:
      return Browse{};
    default:
      return form;
  }
}

Status Editor::add_mount(const AddMount& form) {
  relay::config::FilesystemConfig filesystem = working_.filesystem;
  const std::string name(util::trim_unicode_space(form.name));
  RELAY_TRY(path, platform::absolute_path(std::filesystem::path(std::string(util::trim_unicode_space(form.path)))));
  filesystem.mounts.push_back({name, std::move(path), form.read_only});
  RELAY_CHECK(filesystem.validate());
  working_.filesystem.mounts = std::move(filesystem.mounts);
  section_ = Section::Mounts;
  selected_ = working_.filesystem.mounts.size() - 1;
  changed();
  return {};
}

void Editor::handle_confirm(const KeyEvent& key) {
  if (is_char(key, U's')) {
    if (save()) closed_ = true;  // else Browse, the status saying why
  } else if (is_char(key, U'd')) {
    closed_ = true;
  } else if (key.code != KeyCode::Esc) {
    mode_ = ConfirmQuit{};
  }
}

void Editor::toggle(ConfigKey key) {
  // A switch key's value text is "true" or "false"; setting the other cannot fail.
  (void)key.set(working_, key.value(working_) == "true" ? "false" : "true");
  changed();
}

bool Editor::save() {
  if (auto valid = working_.validate(); !valid) {
    status_ = SaveStatus{fmt::format("Not saved: {}", valid.error().message()), true};
    return false;
  }
  if (auto written = write_if_unchanged(); !written) {
    status_ = SaveStatus{fmt::format("Not saved: {}", written.error().joined()), true};
    return false;
  }
  saved_ = working_;
  status_ = SaveStatus{server_running_ ? "Saved. Restart `quorvane-relay serve` to apply." : "Saved.", false};
  return true;
}

Status Editor::write_if_unchanged() {
  RELAY_TRY(lock, manager_.lock());
  RELAY_TRY(on_disk, manager_.read_as_is(lock));
  // A missing file holds nothing to lose.
  if (on_disk && *on_disk != saved_) {
    return fail("the settings file was changed by another command; quit and reopen to see it");
  }
  return manager_.save(working_, lock);
}

void Editor::changed() {
  auto valid = working_.validate();
  problem_ = valid ? std::nullopt : std::optional<std::string>(valid.error().message());
  const std::size_t rows = row_count();
  selected_ = std::min(selected_, rows == 0 ? 0 : rows - 1);
}

bool Editor::dirty() const { return working_ != saved_; }

std::size_t Editor::row_count() const {
  if (section_ == Section::Mounts) return working_.filesystem.mounts.size();
  return section_.keys().size();
}

Selection Editor::selection() const {
  if (section_ == Section::Mounts) {
    if (selected_ < working_.filesystem.mounts.size()) return MountRow{selected_};
    return NoRow{};
  }
  const auto keys = section_.keys();
  if (selected_ < keys.size()) return keys[selected_];
  return NoRow{};
}

}  // namespace relay::cli::config::tui
