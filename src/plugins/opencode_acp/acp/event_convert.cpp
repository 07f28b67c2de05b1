// The conversions of the agent's protocol records into control events.

#include <utility>

#include "plugins/opencode_acp/acp/event.hpp"
#include "util/utf8.hpp"

namespace relay::plugins::opencode_acp::acp {

namespace fs = std::filesystem;

namespace {

fs::path path_of_text(std::string_view text) {
#ifdef _WIN32
  return fs::path(std::u8string(text.begin(), text.end()));
#else
  return fs::path(std::string(text));
#endif
}

std::string text_of_part(const fs::path& part) { return util::path_lossy(part); }

bool is_root_part(const fs::path& part) { return part.has_root_name() || part.has_root_directory(); }

// The parts of a path as its components are compared: repeated and trailing
// separators and "." parts vanish, everything else stays as written.
std::vector<fs::path> parts_of(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

// The parts after lexical normalisation: ".." removes the part kept before it,
// except at the root or when nothing is kept.
std::vector<fs::path> normalised_parts(const fs::path& path) {
  std::vector<fs::path> kept;
  for (auto& part : parts_of(path)) {
    if (part == "..") {
      if (!kept.empty() && !is_root_part(kept.back())) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  return kept;
}

template <class To, class From, class F>
std::vector<To> map_list(std::vector<From> list, F convert) {
  std::vector<To> out;
  out.reserve(list.size());
  for (auto& item : list) out.push_back(convert(std::move(item)));
  return out;
}

MessageChunk chunk_of(protocol::ContentChunk chunk) {
  return MessageChunk{std::move(chunk.message_id), ContentPart::from(std::move(chunk.content))};
}

}  // namespace

AgentPath AgentPath::from_host(std::string_view reported, const fs::path& root) {
  auto kept = normalised_parts(path_of_text(reported));
  auto root_parts = parts_of(root);
  bool inside = root_parts.size() <= kept.size();
  for (std::size_t i = 0; inside && i < root_parts.size(); ++i) inside = kept[i].native() == root_parts[i].native();
  if (!inside) return AgentPath{Scope::Host, std::string(reported)};
  std::string relative;
  for (std::size_t i = root_parts.size(); i < kept.size(); ++i) {
    if (i > root_parts.size()) relative.push_back('/');
    relative += text_of_part(kept[i]);
  }
  return AgentPath{Scope::Mount, std::move(relative)};
}

AgentInfo AgentInfo::from(protocol::Implementation info) {
  return AgentInfo{std::move(info.name), std::move(info.title), std::move(info.version)};
}

AgentFeatures AgentFeatures::from(const protocol::AgentCapabilities& capabilities) {
  return AgentFeatures{capabilities.load_session, capabilities.session_capabilities.list,
                       capabilities.session_capabilities.close};
}

ContentPart ContentPart::from(protocol::ContentBlock block) {
  return std::visit(
      [](auto&& b) -> ContentPart {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, protocol::TextContent>) {
          return {Text{std::move(b.text)}};
        } else if constexpr (std::is_same_v<T, protocol::ImageContent>) {
          return {Image{std::move(b.mime_type), std::move(b.uri)}};
        } else if constexpr (std::is_same_v<T, protocol::AudioContent>) {
          return {Audio{std::move(b.mime_type)}};
        } else if constexpr (std::is_same_v<T, protocol::ResourceLink>) {
          return {ResourceLink{std::move(b.uri), std::move(b.name), std::move(b.title), std::move(b.mime_type)}};
        } else {
          if (auto* text = std::get_if<protocol::TextResourceContents>(&b.resource))
            return {Resource{std::move(text->uri), std::move(text->mime_type), std::move(text->text)}};
          auto& blob = std::get<protocol::BlobResourceContents>(b.resource);
          return {Resource{std::move(blob.uri), std::move(blob.mime_type), std::nullopt}};
        }
      },
      std::move(block.kind));
}

std::vector<ToolContent> ToolContent::from_acp_list(std::vector<protocol::ToolCallContent> list, const fs::path& root) {
  return map_list<ToolContent>(std::move(list), [&root](protocol::ToolCallContent item) {
    return std::visit(
        [&root](auto&& c) -> ToolContent {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, protocol::Content>) {
            return {Content{ContentPart::from(std::move(c.content))}};
          } else if constexpr (std::is_same_v<T, protocol::Diff>) {
            return {Diff{AgentPath::from_host(c.path, root), std::move(c.old_text), std::move(c.new_text)}};
          } else {
            return {Terminal{std::move(c.terminal_id)}};
          }
        },
        std::move(item.kind));
  });
}

std::vector<ToolLocation> ToolLocation::from_acp_list(std::vector<protocol::ToolCallLocation> list,
                                                      const fs::path& root) {
  return map_list<ToolLocation>(std::move(list), [&root](protocol::ToolCallLocation item) {
    return ToolLocation{AgentPath::from_host(item.path, root), item.line};
  });
}

ToolCallPatch ToolCallPatch::from_acp(protocol::ToolCallUpdate update, const fs::path& root) {
  ToolCallPatch patch;
  patch.tool_call_id = std::move(update.tool_call_id);
  patch.title = std::move(update.title);
  patch.name = std::move(update.name);
  patch.kind = update.kind;
  patch.status = update.status;
  if (update.content) patch.content = ToolContent::from_acp_list(std::move(*update.content), root);
  if (update.locations) patch.locations = ToolLocation::from_acp_list(std::move(*update.locations), root);
  patch.raw_input = std::move(update.raw_input);
  return patch;
}

ConfigChoice ConfigChoice::from(protocol::SessionConfigSelectOption option) {
  return ConfigChoice{std::move(option.value), std::move(option.name), std::move(option.description)};
}

ConfigChoices ConfigChoices::from_acp(protocol::SessionConfigSelectOptions options) {
  if (auto* flat = std::get_if<std::vector<protocol::SessionConfigSelectOption>>(&options.kind))
    return {Ungrouped{map_list<ConfigChoice>(std::move(*flat), ConfigChoice::from)}};
  auto& groups = std::get<std::vector<protocol::SessionConfigSelectGroup>>(options.kind);
  return {Grouped{map_list<ConfigChoiceGroup>(std::move(groups), [](protocol::SessionConfigSelectGroup g) {
    return ConfigChoiceGroup{std::move(g.group), std::move(g.name),
                             map_list<ConfigChoice>(std::move(g.options), ConfigChoice::from)};
  })}};
}

ConfigOption ConfigOption::from_acp(protocol::SessionConfigOption option) {
  ConfigOption out;
  out.id = std::move(option.id);
  out.name = std::move(option.name);
  out.description = std::move(option.description);
  out.category = std::move(option.category);
  if (auto* select = std::get_if<protocol::SessionConfigSelect>(&option.kind))
    out.control.kind =
        ConfigControl::Select{std::move(select->current_value), ConfigChoices::from_acp(std::move(select->options))};
  else
    out.control.kind = ConfigControl::Boolean{std::get<protocol::SessionConfigBoolean>(option.kind).current_value};
  return out;
}

std::vector<ConfigOption> ConfigOption::from_acp_list(std::vector<protocol::SessionConfigOption> options) {
  return map_list<ConfigOption>(std::move(options), ConfigOption::from_acp);
}

ModeState ModeState::from(protocol::SessionModeState state) {
  return ModeState{std::move(state.current_mode_id),
                   map_list<Mode>(std::move(state.available_modes), [](protocol::SessionMode m) {
                     return Mode{std::move(m.id), std::move(m.name), std::move(m.description)};
                   })};
}

PlanEntry PlanEntry::from(protocol::PlanEntry entry) {
  return PlanEntry{std::move(entry.content), entry.priority, entry.status};
}

AvailableCommand AvailableCommand::from(protocol::AvailableCommand command) {
  return AvailableCommand{std::move(command.name), std::move(command.description), std::move(command.input_hint)};
}

PermissionChoice PermissionChoice::from(protocol::PermissionOption option) {
  return PermissionChoice{std::move(option.option_id), std::move(option.name), option.kind};
}

AgentControlEvent AgentControlEvent::from_update(protocol::SessionUpdate update, const fs::path& root) {
  using U = protocol::SessionUpdate;
  return std::visit(
      [&root](auto&& u) -> AgentControlEvent {
        using T = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<T, U::UserMessageChunk>) {
          return {UserMessageChunk{chunk_of(std::move(u))}};
        } else if constexpr (std::is_same_v<T, U::AgentMessageChunk>) {
          return {AgentMessageChunk{chunk_of(std::move(u))}};
        } else if constexpr (std::is_same_v<T, U::AgentThoughtChunk>) {
          return {AgentThoughtChunk{chunk_of(std::move(u))}};
        } else if constexpr (std::is_same_v<T, protocol::ToolCall>) {
          ToolCallView call{std::move(u.tool_call_id),
                            std::move(u.title),
                            std::move(u.name),
                            u.kind,
                            u.status,
                            ToolContent::from_acp_list(std::move(u.content), root),
                            ToolLocation::from_acp_list(std::move(u.locations), root),
                            std::move(u.raw_input)};
          return {ToolCall{std::move(call)}};
        } else if constexpr (std::is_same_v<T, protocol::ToolCallUpdate>) {
          return {ToolCallUpdate{ToolCallPatch::from_acp(std::move(u), root)}};
        } else if constexpr (std::is_same_v<T, protocol::Plan>) {
          return {Plan{map_list<PlanEntry>(std::move(u.entries), PlanEntry::from)}};
        } else if constexpr (std::is_same_v<T, protocol::AvailableCommandsUpdate>) {
          return {AvailableCommandsUpdate{map_list<AvailableCommand>(std::move(u.available_commands),
                                                                     AvailableCommand::from)}};
        } else if constexpr (std::is_same_v<T, protocol::CurrentModeUpdate>) {
          return {CurrentModeUpdate{std::move(u.current_mode_id)}};
        } else if constexpr (std::is_same_v<T, protocol::ConfigOptionUpdate>) {
          return {ConfigOptionUpdate{ConfigOption::from_acp_list(std::move(u.config_options))}};
        } else if constexpr (std::is_same_v<T, protocol::SessionInfoUpdate>) {
          return {SessionInfoUpdate{std::move(u.title), std::move(u.updated_at)}};
        } else {
          static_assert(std::is_same_v<T, protocol::UsageUpdate>);
          std::optional<Cost> cost;
          if (u.cost) cost = Cost{u.cost->amount, std::move(u.cost->currency)};
          return {UsageUpdate{u.used, u.size, std::move(cost)}};
        }
      },
      std::move(update.kind));
}

}  // namespace relay::plugins::opencode_acp::acp
