// `hue groups`, `hue group`, `hue scenes` and `hue scene`: rooms and zones,
// and the scenes that belong to them.
#include <algorithm>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "api/types.hpp"
#include "cli/hue.hpp"
#include "json/bind.hpp"
#include "util/time.hpp"

namespace relay::cli::hue {
namespace {

namespace asio = boost::asio;
using api::SceneActive;
using api::SceneInfo;

std::string human_groups(const std::vector<api::GroupInfo>& groups) {
  if (groups.empty()) return "No rooms or zones on the bridge.\n";
  std::string out;
  for (const auto& group : groups) out += fmt::format("{}  {:>2} light(s)  {}\n", group.id, group.lights.size(), group.name);
  return out;
}

// One scene under its label: its room's or zone's name, else its group id, else "(no room)".
struct LabelledScene {
  std::string label;
  SceneInfo scene;
};

std::string human_scenes(std::vector<LabelledScene> scenes) {
  // Texts compare byte by byte, which for UTF-8 is code point by code point.
  std::stable_sort(scenes.begin(), scenes.end(), [](const LabelledScene& a, const LabelledScene& b) {
    return std::tie(a.label, a.scene.name) < std::tie(b.label, b.scene.name);
  });
  std::string out;
  const std::string* previous = nullptr;
  for (const auto& [label, scene] : scenes) {
    if (previous == nullptr || *previous != label) out += label + ":\n";
    previous = &label;
    const bool active = scene.active != SceneActive::Inactive;
    std::string detail;
    if (active) {
      detail = scene.last_recall ? fmt::format("  {}, recalled {}", api::text(scene.active),
                                               util::format_utc_for_people(*scene.last_recall))
                                 : fmt::format("  {}", api::text(scene.active));
    }
    out += fmt::format("  {} {}  {}{}\n", active ? "*" : " ", scene.id, scene.name, detail);
  }
  return out;
}

}  // namespace

asio::awaitable<relay::Status> HueCommand::groups(const plugins::hue::HueBridgeStore& store, OutputFormat format) {
  RELAY_CO_TRY(client, co_await connect(store));
  auto groups = co_await client.get_all_groups();
  if (!groups) co_return fail(groups.error().to_error());
  std::vector<api::GroupInfo> infos;
  for (auto& group : *groups) infos.push_back(api::GroupInfo::from(std::move(group)));
  if (format == OutputFormat::json) co_return write_stdout(json::to_pretty(api::to_json(infos)) + "\n");
  co_return write_stdout(human_groups(infos));
}

asio::awaitable<relay::Status> HueCommand::group(const plugins::hue::HueBridgeStore& store, std::string id,
                                                 OnOff state) {
  RELAY_CO_TRY(client, co_await connect(store));
  plugins::hue::SetLightRequest body;
  body.on = plugins::hue::On{state == OnOff::on};
  auto after = co_await client.set_group_action(id, body);
  if (!after) co_return fail(after.error().to_error());
  co_return write_stdout(
      fmt::format("Group {} is {} at {}%.\n", id, after->on ? "on" : "off", percent(after->brightness)));
}

asio::awaitable<relay::Status> HueCommand::scenes(const plugins::hue::HueBridgeStore& store, OutputFormat format) {
  RELAY_CO_TRY(client, co_await connect(store));
  auto scenes = co_await client.get_all_scenes();
  if (!scenes) co_return fail(scenes.error().to_error());
  std::vector<SceneInfo> infos;
  for (auto& scene : *scenes) infos.push_back(SceneInfo::from(std::move(scene)));
  if (format == OutputFormat::json) co_return write_stdout(json::to_pretty(api::to_json(infos)) + "\n");
  if (infos.empty()) co_return write_stdout("No scenes on the bridge.\n");

  auto groups = co_await client.get_all_groups();
  if (!groups) co_return fail(groups.error().to_error());
  std::unordered_map<std::string, std::string> names;
  for (auto& group : *groups) {
    auto info = api::GroupInfo::from(std::move(group));
    names.emplace(std::move(info.id), std::move(info.name));  // the first of a repeated id
  }
  std::vector<LabelledScene> labelled;
  for (auto& info : infos) {
    std::string label = "(no room)";
    if (info.group_id) {
      auto named = names.find(*info.group_id);
      label = named != names.end() ? named->second : *info.group_id;
    }
    labelled.push_back(LabelledScene{std::move(label), std::move(info)});
  }
  co_return write_stdout(human_scenes(std::move(labelled)));
}

asio::awaitable<relay::Status> HueCommand::scene(const plugins::hue::HueBridgeStore& store, std::string id) {
  RELAY_CO_TRY(client, co_await connect(store));
  const auto body = plugins::hue::ActivateSceneRequest::from(api::RecallSceneRequest{});
  auto recalled = co_await client.recall_scene(id, body);
  if (!recalled) co_return fail(recalled.error().to_error());
  auto scene = co_await client.get_scene(id);
  if (!scene) co_return fail(scene.error().to_error());
  const auto info = SceneInfo::from(std::move(*scene));
  co_return write_stdout(fmt::format("Scene {} ({}) is now {}.\n", info.id, info.name, api::text(info.active)));
}

}  // namespace relay::cli::hue
