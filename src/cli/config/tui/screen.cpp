// The editor's screen: header, sections, the current section's rows with
// their help, the footer and the add-mount window, drawn afresh from the
// editor's state on every event.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/config/tui/editor.hpp"
#include "cli/config/tui/layout.hpp"
#include "cli/config/tui/widgets.hpp"
#include "plugins/mod.hpp"
#include "util/utf8.hpp"

namespace relay::cli::config::tui {
namespace {

const Style kBold{.bold = true};
const Style kDim{.dim = true};
const Style kYellow{.fg = Color::Yellow};
const Style kGreen{.fg = Color::Green};
const Style kRed{.fg = Color::Red};
const Style kCyan{.fg = Color::Cyan};
const Style kReversed{.reversed = true};

constexpr std::string_view kEndMark = "▏";

// `text` filled with spaces to `width` characters (not display columns); a
// longer text stays whole.
std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t length = util::utf8_length(text);
  if (length < width) out.append(width - length, ' ');
  return out;
}

std::string mount_row(const relay::config::FilesystemMountConfig& mount) {
  return fmt::format("{} {}  ({})", pad(mount.name, 16), mount.path.string(),
                     mount.read_only ? "read-only" : "read-write");
}

std::vector<Line> dynamic_rows(const relay::config::DynamicConfig& dynamic) {
  std::vector<Line> rows{Line("Managed by `quorvane-relay dynamic pair`; read-only here.", kDim),
                         Line(fmt::format("  enabled        {}", dynamic.enabled ? "yes" : "no"))};
  auto value_row = [&](std::string_view label, const std::optional<std::string>& value) {
    if (value) rows.emplace_back(fmt::format("  {} {}", pad(label, 14), *value));
  };
  value_row("workspace", dynamic.workspace_id);
  value_row("connection", dynamic.connection_id);
  value_row("api", dynamic.api_base_url);
  return rows;
}

std::string_view hint_line(const Mode& mode, Section section) {
  if (std::holds_alternative<Edit>(mode)) return "enter apply · esc cancel";
  if (std::holds_alternative<AddMount>(mode)) return "tab next field · space toggles read-only · enter add · esc cancel";
  if (std::holds_alternative<ConfirmQuit>(mode)) {
    return "Unsaved changes. s save and quit · d discard and quit · esc keep editing";
  }
  if (section == Section::Mounts) {
    return "↑↓ move · ←→ section · a add · d remove · space read-only · s save · q quit";
  }
  return "↑↓ move · ←→ section · enter edit · space toggle · r reset · s save · q quit";
}

}  // namespace

void Editor::render(Canvas& canvas) const {
  const auto rows = split_rows(canvas.area(), {Constraint::exact(1), Constraint::min(5), Constraint::exact(2)});
  const Rect header = rows[0], body = rows[1], footer = rows[2];

  std::vector<Span> title{Span{" Quorvane Relay settings ", kBold}, Span{manager_.path().string(), kDim}};
  if (dirty()) title.push_back(Span{"  unsaved changes", kYellow});
  if (server_running_) title.push_back(Span{"  serve is running: restart it after saving", kDim});
  paragraph(canvas, header, {Line(std::move(title))}, Wrap::None);

  const auto columns = split_columns(body, {Constraint::exact(16), Constraint::min(20)});
  render_sections(canvas, columns[0]);
  render_detail(canvas, columns[1]);

  Line status;
  if (status_) {
    status = Line(status_->text, status_->failed ? kRed : kGreen);
  } else if (problem_) {
    status = Line(fmt::format("Will not save: {}", *problem_), kRed);
  }
  const Style hint_style = std::holds_alternative<ConfirmQuit>(mode_) ? kDim.patched(kYellow) : kDim;
  paragraph(canvas, footer, {status, Line(std::string(hint_line(mode_, section_)), hint_style)}, Wrap::None);

  if (const auto* form = std::get_if<AddMount>(&mode_)) render_add_mount(canvas, *form);
}

void Editor::render_sections(Canvas& canvas, Rect area) const {
  const Rect inside = block(canvas, area, " Sections ");
  std::vector<Line> titles;
  std::optional<std::size_t> current;
  for (std::size_t i = 0; i < Section::ALL.size(); ++i) {
    titles.emplace_back(std::string(Section::ALL[i].title()));
    if (Section::ALL[i] == section_) current = i;
  }
  list(canvas, inside, titles, current, ListLook{kGreen.patched(kBold), "› "});
}

void Editor::render_detail(Canvas& canvas, Rect area) const {
  const Rect inside = block(canvas, area, fmt::format(" {} ", section_.title()));
  const auto parts = split_rows(inside, {Constraint::min(1), Constraint::exact(3)});

  std::vector<Line> rows;
  if (section_ == Section::Mounts) {
    for (const auto& mount : working_.filesystem.mounts) rows.emplace_back(mount_row(mount));
    if (rows.empty()) rows.emplace_back("No mounts. Press a to add one.", kDim);
  } else if (section_ == Section::Dynamic) {
    rows = dynamic_rows(working_.dynamic);
  } else {
    for (ConfigKey key : section_.keys()) rows.push_back(key_item(key));
  }
  const Selection sel = selection();
  const bool highlighted = !std::holds_alternative<NoRow>(sel);
  list(canvas, parts[0], rows, highlighted ? std::optional<std::size_t>(selected_) : std::nullopt,
       ListLook{kReversed, ""});

  std::string help;
  if (const auto* edit = std::get_if<Edit>(&mode_); edit && edit->error) {
    help = *edit->error;
  } else if (const auto* key = std::get_if<ConfigKey>(&sel)) {
    help = std::string(key->description());
  } else if (std::holds_alternative<MountRow>(sel)) {
    help = "Space toggles read-only. d removes the mount; a adds another.";
  }
  paragraph(canvas, parts[1], {Line(help)}, Wrap::Words, kDim);
}

Line Editor::key_item(ConfigKey key) const {
  const bool changed_here = key.value(working_) != key.value(saved_);
  Span name{fmt::format("{} {} ", changed_here ? "*" : " ", pad(key.name(), 30)), {}};
  Span value;
  if (key.section() == Section::Plugins) {
    // The mounts counted are the working copy's, whether or not the filesystem plugin is on.
    const auto state = plugins::state_of(*key.plugin(), working_);
    const Style style = state == plugins::PluginState::on            ? kGreen
                        : state == plugins::PluginState::needs_mount ? kYellow
                                                                     : kDim;
    value = Span{fmt::format("[{}] {}", state == plugins::PluginState::off ? " " : "x", plugins::state_label(state)),
                 style};
  } else if (const auto* edit = std::get_if<Edit>(&mode_); edit && edit->key == key) {
    value = Span{edit->input + std::string(kEndMark), kCyan};
  } else if (auto text = key.value(working_); text.empty()) {
    value = Span{"(not set)", kDim};
  } else {
    value = Span{std::move(text), {}};
  }
  return Line({std::move(name), std::move(value)});
}

void Editor::render_add_mount(Canvas& canvas, const AddMount& form) const {
  const Rect area = centered(canvas.area(), 64, 8);
  canvas.clear(area);
  const Rect inside = block(canvas, area, " Add mount ");
  std::vector<Line> lines{
      Line(pad("Name", 11) + form.name + std::string(kEndMark)),
      Line(pad("Path", 11) + form.path + std::string(kEndMark)),
      Line(pad("Read-only", 11) + (form.read_only ? "[x]" : "[ ]")),
      Line(""),
  };
  lines[static_cast<std::size_t>(form.focus)].style = kReversed;
  if (form.error) lines.emplace_back(*form.error, kRed);
  paragraph(canvas, inside, lines, Wrap::WordsKeepSpaces);
}

}  // namespace relay::cli::config::tui
