#include "plugins/hue/types.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace relay::plugins::hue {

std::string_view display_name(ResourceKind kind) { return json::enum_name(kind); }

std::string_view diagnostic_name(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::Bridge: return "Bridge";
    case ResourceKind::Light: return "Light";
    case ResourceKind::Device: return "Device";
    case ResourceKind::Room: return "Room";
    case ResourceKind::Zone: return "Zone";
    case ResourceKind::Scene: return "Scene";
    case ResourceKind::GroupedLight: return "GroupedLight";
    case ResourceKind::Other: return "Other";
  }
  return "Other";
}

ResourceKind resource_kind_from_wire(std::string_view text) {
  return json::enum_value<ResourceKind>(text).value_or(ResourceKind::Other);
}

// ---- conversions of what the bridge reports ----------------------------------------------

float Dimming::unit() const { return std::clamp(brightness, 0.0f, 100.0f) / 100.0f; }

std::optional<std::uint32_t> ColorTemperature::kelvin() const {
  if (!mirek) return std::nullopt;
  return 1000000u / std::clamp<std::uint32_t>(*mirek, 153, 500);
}

namespace {

// The sRGB transfer function.
float compand(float v) { return v > 0.0031308f ? 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f : 12.92f * v; }

std::uint8_t channel_byte(float v) { return saturating_cast<std::uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f); }

}  // namespace

api::Color::Rgb XyPoint::to_rgb() const {
  if (y == 0.0f) return {0, 0, 0};
  const float X = x / y;
  const float Y = 1.0f;
  const float Z = (1.0f - x - y) / y;
  const float r = 3.2406f * X - 1.5372f * Y - 0.4986f * Z;
  const float g = -0.9689f * X + 1.8758f * Y + 0.0415f * Z;
  const float b = 0.0557f * X - 0.2040f * Y + 1.0570f * Z;
  return {channel_byte(compand(r)), channel_byte(compand(g)), channel_byte(compand(b))};
}

float Light::brightness() const { return dimming ? dimming->unit() : 1.0f; }

std::optional<api::Color> Light::api_color() const { return api::Color::from_hue(color, color_temperature); }

std::optional<ResourceLink> Group::grouped_light() const {
  for (const auto& link : services)
    if (link.rtype == ResourceKind::GroupedLight) return link;
  return std::nullopt;
}

void Group::expand_children(const DeviceLightMap& device_lights) {
  std::vector<ResourceLink> lights;
  std::unordered_set<std::string> taken;
  auto take = [&](const std::string& id) {
    if (taken.insert(id).second) lights.push_back(ResourceLink{id, ResourceKind::Light});
  };
  for (const auto& child : children) {
    if (child.rtype == ResourceKind::Light) {
      take(child.rid);
    } else if (child.rtype == ResourceKind::Device) {
      if (auto it = device_lights.find(child.rid); it != device_lights.end())
        for (const auto& id : it->second) take(id);
    }
  }
  children = std::move(lights);
}

api::GroupState Group::state(const std::vector<Light>& lights) const {
  std::unordered_set<std::string_view> members;
  for (const auto& child : children) members.insert(child.rid);
  float sum = 0.0f;
  std::size_t counted = 0;
  for (const auto& light : lights) {
    if (!light.on.on || !members.contains(light.id)) continue;
    sum += light.brightness();
    ++counted;
  }
  return api::GroupState{id, counted > 0, counted > 0 ? sum / static_cast<float>(counted) : 0.0f};
}

std::vector<api::PaletteEntry> ScenePalette::entries() && {
  std::vector<api::PaletteEntry> out;
  for (auto* list : {&color, &color_temperature}) {
    for (const auto& entry : *list) {
      auto c = api::Color::from_hue(entry.color, entry.color_temperature);
      if (!c) continue;
      out.push_back(api::PaletteEntry{std::move(*c), entry.dimming ? std::optional(entry.dimming->unit()) : std::nullopt});
    }
  }
  return out;
}

std::string_view display_text(HueOperation operation) {
  switch (operation) {
    case HueOperation::SetLightState: return "set light state";
    case HueOperation::SetGroupAction: return "set group action";
    case HueOperation::RecallScene: return "recall scene";
  }
  return "";
}

std::string_view diagnostic_name(HueOperation operation) {
  switch (operation) {
    case HueOperation::SetLightState: return "SetLightState";
    case HueOperation::SetGroupAction: return "SetGroupAction";
    case HueOperation::RecallScene: return "RecallScene";
  }
  return "";
}

ResourceKind resource_kind(HueOperation operation) {
  switch (operation) {
    case HueOperation::SetLightState: return ResourceKind::Light;
    case HueOperation::SetGroupAction: return ResourceKind::GroupedLight;
    case HueOperation::RecallScene: return ResourceKind::Scene;
  }
  return ResourceKind::Other;
}

// ---- bodies sent to the bridge ----------------------------------------------------------

namespace {

// sRGB channels (0..1) to a CIE xy point through a wide-gamut matrix for D65.
XyPoint rgb_to_xy(float r, float g, float b) {
  auto linear = [](float c) { return c > 0.04045f ? std::pow((c + 0.055f) / 1.055f, 2.4f) : c / 12.92f; };
  r = linear(r);
  g = linear(g);
  b = linear(b);
  const float X = 0.664511f * r + 0.154324f * g + 0.162028f * b;
  const float Y = 0.283881f * r + 0.668433f * g + 0.047685f * b;
  const float Z = 0.000088f * r + 0.072310f * g + 0.986039f * b;
  const float sum = X + Y + Z;
  if (sum == 0.0f) return {0.0f, 0.0f};
  return {std::clamp(X / sum, 0.0f, 1.0f), std::clamp(Y / sum, 0.0f, 1.0f)};
}

XyPoint bytes_to_xy(const api::Color::Rgb& rgb) {
  return rgb_to_xy(rgb.red / 255.0f, rgb.green / 255.0f, rgb.blue / 255.0f);
}

// Hue and saturation at full value as 8-bit RGB.
api::Color::Rgb hsv_to_rgb(float h, float s) {
  const float H = h * 360.0f;
  const float C = s;
  const float X = (1.0f - std::fabs(std::fmod(H / 60.0f, 2.0f) - 1.0f)) * C;
  const float m = 1.0f - C;
  float r, g, b;
  if (H < 60.0f) r = C, g = X, b = 0;
  else if (H < 120.0f) r = X, g = C, b = 0;
  else if (H < 180.0f) r = 0, g = C, b = X;
  else if (H < 240.0f) r = 0, g = X, b = C;
  else if (H < 300.0f) r = X, g = 0, b = C;
  else r = C, g = 0, b = X;
  auto byte = [&](float v) { return saturating_cast<std::uint8_t>(std::clamp((v + m) * 255.0f, 0.0f, 255.0f)); };
  return {byte(r), byte(g), byte(b)};
}

std::uint32_t milliseconds(float seconds) { return saturating_cast<std::uint32_t>(seconds * 1000.0f); }

json::Value dimming_json(const Dimming& d) { return json::Value{{"brightness", json::write_float(d.brightness)}}; }

}  // namespace

SetLightRequest SetLightRequest::from(const api::SetLightStateRequest& request) {
  SetLightRequest out;
  if (request.on) out.on = On{*request.on};
  if (request.brightness) out.dimming = Dimming{*request.brightness * 100.0f};
  if (request.brightness_delta) {
    const float d = *request.brightness_delta;
    out.dimming_delta = DimmingDelta{d < 0.0f ? DimmingDeltaAction::Down : DimmingDeltaAction::Up,
                                     std::min(std::fabs(d), 1.0f) * 100.0f};
  }
  if (request.transition) out.dynamics = Dynamics{milliseconds(*request.transition)};
  if (request.color) {
    if (const auto* k = std::get_if<api::Color::Kelvin>(&request.color->value)) {
      const auto kelvin = std::clamp<std::uint32_t>(k->kelvin, 2000, 6500);
      out.color_temperature = ColorTemperature{static_cast<std::uint16_t>(1000000u / kelvin)};
    } else if (const auto* rgb = std::get_if<api::Color::Rgb>(&request.color->value)) {
      out.color = HueColor{bytes_to_xy(*rgb)};
    } else {
      const auto& hs = std::get<api::Color::HueSaturation>(request.color->value);
      out.color = HueColor{bytes_to_xy(hsv_to_rgb(hs.hue, hs.saturation))};
    }
  }
  return out;
}

json::Value SetLightRequest::to_json() const {
  json::Value body = json::Value::object();
  if (on) body["on"] = json::Value{{"on", on->on}};
  if (dimming) body["dimming"] = dimming_json(*dimming);
  if (dimming_delta) {
    body["dimming_delta"] = json::Value{
        {"action", dimming_delta->action == DimmingDeltaAction::Down ? "down" : "up"},
        {"brightness_delta", json::write_float(dimming_delta->brightness_delta)}};
  }
  if (color) {
    json::Value xy = nullptr;
    if (color->xy) xy = json::Value{{"x", json::write_float(color->xy->x)}, {"y", json::write_float(color->xy->y)}};
    body["color"] = json::Value{{"xy", std::move(xy)}};
  }
  if (color_temperature) {
    body["color_temperature"] =
        json::Value{{"mirek", color_temperature->mirek ? json::Value(*color_temperature->mirek) : json::Value(nullptr)}};
  }
  if (dynamics) body["dynamics"] = json::Value{{"duration", dynamics->duration}};
  return body;
}

ActivateSceneRequest ActivateSceneRequest::from(const api::RecallSceneRequest& request) {
  ActivateSceneRequest out;
  switch (request.mode) {
    case api::SceneRecallMode::Active: out.recall.action = SceneRecallAction::Active; break;
    case api::SceneRecallMode::DynamicPalette: out.recall.action = SceneRecallAction::DynamicPalette; break;
    case api::SceneRecallMode::Static: out.recall.action = SceneRecallAction::Static; break;
  }
  if (request.transition) out.recall.duration = milliseconds(*request.transition);
  if (request.brightness) out.recall.dimming = Dimming{*request.brightness * 100.0f};
  return out;
}

json::Value ActivateSceneRequest::to_json() const {
  std::string_view action = recall.action == SceneRecallAction::Active           ? "active"
                            : recall.action == SceneRecallAction::DynamicPalette ? "dynamic_palette"
                                                                                 : "static";
  json::Value inner = json::Value::object();
  inner["action"] = std::string(action);
  if (recall.duration) inner["duration"] = *recall.duration;
  if (recall.dimming) inner["dimming"] = dimming_json(*recall.dimming);
  json::Value body = json::Value::object();
  body["recall"] = std::move(inner);
  return body;
}

}  // namespace relay::plugins::hue
