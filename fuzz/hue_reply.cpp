// The bridge's replies, read as the bridge client reads them (as text with
// undecodable bytes replaced, in the reply envelope of one record type picked
// by the first byte), then turned into the views the Hue routes answer: the
// views are JSON, brightness stays a fraction from 0 to 1, colour temperature
// within the range the views promise, and every failure has a status and a message.
#include <cmath>

#include "api/types.hpp"
#include "check.hpp"
#include "json/bind.hpp"
#include "plugins/hue/error.hpp"
#include "plugins/hue/types.hpp"
#include "util/utf8.hpp"

namespace hue = relay::plugins::hue;
namespace api = relay::api;

namespace {

void check_fraction(float value, const char* what) { FUZZ_CHECK(value >= 0.0f && value <= 1.0f, what); }

void check_view(const relay::json::Value& view) {
  auto again = relay::json::from_text<relay::json::Value>(relay::json::to_compact(view));
  FUZZ_CHECK(again && *again == view, "a view does not read back as JSON");
}

void check_color(const std::optional<api::Color>& color) {
  if (!color) return;
  if (auto* kelvin = std::get_if<api::Color::Kelvin>(&color->value))
    FUZZ_CHECK(kelvin->kelvin >= 2000 && kelvin->kelvin <= 6535, "a colour temperature outside 2000 to 6535 K");
}

void check_error(const hue::HueError& error) {
  FUZZ_CHECK(error.status() >= 400 && error.status() <= 599, "a failure without an error status");
  FUZZ_CHECK(!error.message().empty() && !error.debug().empty(), "a failure without a message");
  (void)error.to_error();
}

template <class T>
std::optional<std::vector<T>> envelope(std::string_view body, hue::ResourceKind kind) {
  auto read = relay::json::from_text<hue::HueResponse<T>>(relay::util::utf8_lossy(body));
  if (!read) {
    check_error(hue::HueError(hue::HueError::Decode{kind, std::move(read.error())}));
    return std::nullopt;
  }
  hue::HueResponse<T> copy = *read;
  if (auto one = std::move(copy).single(kind); !one) check_error(one.error());
  auto items = std::move(*read).data(kind);
  if (!items) {
    check_error(items.error());
    return std::nullopt;
  }
  return std::move(*items);
}

void lights(std::string_view body) {
  auto list = envelope<hue::Light>(body, hue::ResourceKind::Light);
  if (!list) return;
  for (const auto& light : *list) {
    check_fraction(light.brightness(), "a light's brightness is not a fraction");
    check_color(light.api_color());
    if (light.color_temperature) {
      if (auto kelvin = light.color_temperature->kelvin())
        FUZZ_CHECK(*kelvin >= 2000 && *kelvin <= 6535, "a light's temperature outside 2000 to 6535 K");
    }
    auto info = api::LightInfo::from(light);
    check_fraction(info.brightness, "a light view's brightness is not a fraction");
    check_view(info.to_json());
    auto state = api::LightState::from(light);
    check_fraction(state.brightness, "a light state's brightness is not a fraction");
    check_view(state.to_json());
  }
}

void groups(std::string_view body) {
  auto list = envelope<hue::Group>(body, hue::ResourceKind::Room);
  if (!list) return;
  // The lights and devices a room refers to, made from the rooms themselves.
  std::vector<hue::Light> member_lights;
  hue::DeviceLightMap devices;
  for (const auto& group : *list) {
    for (const auto& child : group.children) {
      hue::Light light;
      light.id = child.rid;
      light.on.on = child.rid.size() % 2 == 0;
      light.dimming = hue::Dimming{static_cast<float>(child.rid.size() * 37 % 150) - 20.0f};
      member_lights.push_back(light);
      devices[child.rid].push_back(child.rid + "-light");
    }
  }
  for (auto group : *list) {
    (void)group.grouped_light();
    auto state = group.state(member_lights);
    check_fraction(state.brightness, "a room's brightness is not a fraction");
    group.expand_children(devices);
    for (const auto& child : group.children)
      FUZZ_CHECK(child.rtype == hue::ResourceKind::Light, "an expanded room has a member that is no light");
    check_view(api::GroupInfo::from(std::move(group)).to_json());
  }
}

void scenes(std::string_view body) {
  auto list = envelope<hue::Scene>(body, hue::ResourceKind::Scene);
  if (!list) return;
  for (const auto& scene : *list) {
    auto palette = hue::ScenePalette(scene.palette).entries();
    for (const auto& entry : palette) {
      if (entry.brightness) check_fraction(*entry.brightness, "a palette brightness is not a fraction");
      check_color(entry.color);
    }
    check_view(api::SceneInfo::from(scene).to_json());
    check_view(api::SceneDetail::from(scene).to_json());
  }
}

void devices(std::string_view body) { (void)envelope<hue::Device>(body, hue::ResourceKind::Device); }
void bridges(std::string_view body) { (void)envelope<hue::BridgeConfig>(body, hue::ResourceKind::Bridge); }
// A command's reply: only whether it names errors without data counts.
void command(std::string_view body) { (void)envelope<relay::json::Value>(body, hue::ResourceKind::GroupedLight); }

using Reader = void (*)(std::string_view);
constexpr Reader kReplies[] = {lights, groups, scenes, devices, bridges, command};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  kReplies[data[0] % std::size(kReplies)](as_text(data + 1, size - 1));
  return 0;
}
