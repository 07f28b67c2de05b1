#include "api/types.hpp"

#include <cmath>

#include "json/time.hpp"
#include "plugins/hue/types.hpp"
#include "util/ip.hpp"

namespace relay::api {

json::Value ErrorResponse::to_json() const {
  json::Value body = json::Value::object();
  body["error"] = error;
  if (details) body["details"] = *details;
  return body;
}

http::Response ErrorResponse::into_response(unsigned status) const { return http::Response::json(status, to_json()); }

http::Response error_response(unsigned status, std::string message) {
  return ErrorResponse::make(std::move(message)).into_response(status);
}

http::Response retry_after_shortage(http::Response answer) {
  answer.headers.set("Retry-After", std::string(kShortageRetryAfterSeconds));
  return answer;
}

// ---- Hue ---------------------------------------------------------------------------

std::optional<Color> Color::from_hue(const std::optional<plugins::hue::HueColor>& color,
                                     const std::optional<plugins::hue::ColorTemperature>& temperature) {
  if (temperature) {
    if (auto kelvin = temperature->kelvin()) return Color{Kelvin{static_cast<std::uint16_t>(*kelvin)}};
  }
  if (color && color->xy) return Color{color->xy->to_rgb()};
  return std::nullopt;
}

namespace {

constexpr std::string_view kColorForms = "a colour is `{hue, saturation}`, `{red, green, blue}`, or `{kelvin}`";

}  // namespace

std::optional<std::string> ColorFields::complaint() const {
  const bool hs = hue || saturation;
  const bool rgb = red || green || blue;
  const bool k = kelvin.has_value();
  const int groups = int(hs) + int(rgb) + int(k);
  if (groups == 0) return std::string(kColorForms);
  if (groups > 1) {
    std::string_view first = hs ? "hue/saturation" : "red/green/blue";
    std::string_view second = groups == 3 ? "red/green/blue and kelvin" : (hs && rgb) ? "red/green/blue" : "kelvin";
    return fmt::format("{}; this sets both {} and {}", kColorForms, first, second);
  }
  if (hs && !hue) return std::string("a hue/saturation colour is missing `hue`");
  if (hs && !saturation) return std::string("a hue/saturation colour is missing `saturation`");
  if (rgb) {
    std::string missing;
    const std::pair<std::string_view, bool> parts[] = {
        {"red", red.has_value()}, {"green", green.has_value()}, {"blue", blue.has_value()}};
    for (const auto& [name, given] : parts) {
      if (given) continue;
      if (!missing.empty()) missing += "`, `";
      missing += name;
    }
    if (!missing.empty()) return fmt::format("a red/green/blue colour is missing `{}`", missing);
  }
  return std::nullopt;
}

std::expected<Color, std::string> ColorFields::to_color() const {
  if (auto problem = complaint()) return std::unexpected(std::move(*problem));
  if (hue) return Color{Color::HueSaturation{*hue, *saturation}};
  if (red) return Color{Color::Rgb{*red, *green, *blue}};
  return Color{Color::Kelvin{*kelvin}};
}

std::string_view ValidationError::message() const {
  switch (kind_) {
    case Kind::BrightnessOutOfRange: return "brightness must be between 0.0 and 1.0";
    case Kind::BrightnessDeltaOutOfRange: return "brightness delta must be between -1.0 and 1.0, and cannot be zero";
    case Kind::CompetingBrightness: return "brightness and brightness_delta cannot both be set";
    case Kind::EmptyRequest: return "a state request must set at least one of on, brightness, brightness_delta, color";
    case Kind::HueOutOfRange: return "hue must be between 0.0 and 1.0";
    case Kind::SaturationOutOfRange: return "saturation must be between 0.0 and 1.0";
    case Kind::TemperatureOutOfRange: return "temperature must be between 2000 and 6500 Kelvin";
    case Kind::NegativeTransition: return "transition time cannot be negative";
  }
  return "";
}

std::string_view ValidationError::debug() const {
  switch (kind_) {
    case Kind::BrightnessOutOfRange: return "BrightnessOutOfRange";
    case Kind::BrightnessDeltaOutOfRange: return "BrightnessDeltaOutOfRange";
    case Kind::CompetingBrightness: return "CompetingBrightness";
    case Kind::EmptyRequest: return "EmptyRequest";
    case Kind::HueOutOfRange: return "HueOutOfRange";
    case Kind::SaturationOutOfRange: return "SaturationOutOfRange";
    case Kind::TemperatureOutOfRange: return "TemperatureOutOfRange";
    case Kind::NegativeTransition: return "NegativeTransition";
  }
  return "";
}

namespace {

// Inclusive, and false for NaN.
bool within(float value, float low, float high) { return value >= low && value <= high; }

std::unexpected<ValidationError> refuse(ValidationError::Kind kind) { return std::unexpected(ValidationError(kind)); }

}  // namespace

std::expected<void, ValidationError> SetLightStateRequest::validate() const {
  using K = ValidationError::Kind;
  if (!on && !brightness && !brightness_delta && !color && !transition) return refuse(K::EmptyRequest);
  if (brightness) {
    if (brightness_delta) return refuse(K::CompetingBrightness);
    if (!within(*brightness, 0.0f, 1.0f)) return refuse(K::BrightnessOutOfRange);
  } else if (brightness_delta) {
    if (*brightness_delta == 0.0f || !within(std::fabs(*brightness_delta), 0.0f, 1.0f))
      return refuse(K::BrightnessDeltaOutOfRange);
  }
  if (color) {
    if (const auto* hs = std::get_if<Color::HueSaturation>(&color->value)) {
      if (!within(hs->hue, 0.0f, 1.0f)) return refuse(K::HueOutOfRange);
      if (!within(hs->saturation, 0.0f, 1.0f)) return refuse(K::SaturationOutOfRange);
    } else if (const auto* k = std::get_if<Color::Kelvin>(&color->value)) {
      if (k->kelvin < 2000 || k->kelvin > 6500) return refuse(K::TemperatureOutOfRange);
    }
  }
  if (transition && *transition < 0.0f) return refuse(K::NegativeTransition);
  return {};
}

std::string_view text(SceneRecallMode mode) {
  switch (mode) {
    case SceneRecallMode::Active: return "active";
    case SceneRecallMode::DynamicPalette: return "dynamic_palette";
    case SceneRecallMode::Static: return "static";
  }
  return "";
}

std::expected<RecallSceneRequest, json::ReadError> RecallSceneRequest::from_body(std::string_view body) {
  if (body.find_first_not_of(" \t\n\f\r") == std::string_view::npos) return RecallSceneRequest{};
  return json::from_text<RecallSceneRequest>(body);
}

std::expected<void, ValidationError> RecallSceneRequest::validate() const {
  using K = ValidationError::Kind;
  if (brightness && !within(*brightness, 0.0f, 1.0f)) return refuse(K::BrightnessOutOfRange);
  if (transition && *transition < 0.0f) return refuse(K::NegativeTransition);
  return {};
}

std::string_view text(SceneActive active) { return json::enum_name(active); }

// ---- Hue views ----------------------------------------------------------------------

namespace {

json::Value color_json(const std::optional<Color>& color) {
  return color ? json::Binding<Color>::write(*color) : json::Value(nullptr);
}

json::Value brightness_json(const std::optional<float>& brightness) {
  return brightness ? json::write_float(*brightness) : json::Value(nullptr);
}

}  // namespace

LightInfo LightInfo::from(const plugins::hue::Light& light) {
  return LightInfo{light.id, light.metadata.name, light.on.on, light.brightness(), true, light.api_color()};
}

json::Value LightInfo::to_json() const {
  json::Value out = json::Value::object();
  out["id"] = id;
  out["name"] = name;
  out["on"] = on;
  out["brightness"] = json::write_float(brightness);
  out["reachable"] = reachable;
  out["color"] = color_json(color);
  return out;
}

LightState LightState::from(const plugins::hue::Light& light) {
  return LightState{light.on.on, light.brightness(),
                    light.api_color().value_or(Color{Color::HueSaturation{0.0f, 0.0f}})};
}

json::Value LightState::to_json() const {
  json::Value out = json::Value::object();
  out["on"] = on;
  out["brightness"] = json::write_float(brightness);
  out["color"] = json::Binding<Color>::write(color);
  return out;
}

json::Value LightStateResponse::to_json() const {
  json::Value out = json::Value::object();
  out["success"] = success;
  if (state) out["state"] = state->to_json();
  return out;
}

GroupInfo GroupInfo::from(plugins::hue::Group group) {
  GroupInfo out{std::move(group.id), group.metadata ? std::move(group.metadata->name) : std::string(), {}};
  for (auto& child : group.children)
    if (child.rtype == plugins::hue::ResourceKind::Light) out.lights.push_back(std::move(child.rid));
  return out;
}

json::Value GroupInfo::to_json() const {
  json::Value out = json::Value::object();
  out["id"] = id;
  out["name"] = name;
  out["lights"] = lights;
  return out;
}

json::Value GroupStateResponse::to_json() const {
  json::Value out = json::Value::object();
  out["success"] = success;
  out["state"] = json::Value{{"id", state.id}, {"on", state.on}, {"brightness", json::write_float(state.brightness)}};
  return out;
}

SceneInfo SceneInfo::from(plugins::hue::Scene scene) {
  SceneInfo out;
  out.id = std::move(scene.id);
  out.name = std::move(scene.metadata.name);
  if (scene.group) out.group_id = std::move(scene.group->rid);
  out.active = scene.status.active;
  out.last_recall = scene.status.last_recall;
  out.speed = scene.speed;
  out.auto_dynamic = scene.auto_dynamic;
  if (scene.metadata.image) out.image_id = std::move(scene.metadata.image->rid);
  return out;
}

void SceneInfo::write_members(json::Value& out) const {
  out["id"] = id;
  out["name"] = name;
  if (group_id) out["group_id"] = *group_id;
  out["active"] = std::string(text(active));
  out["last_recall"] = last_recall ? json::Binding<util::UtcTime>::write(*last_recall) : json::Value(nullptr);
  out["speed"] = json::write_float(speed);
  out["auto_dynamic"] = auto_dynamic;
  if (image_id) out["image_id"] = *image_id;
}

json::Value SceneInfo::to_json() const {
  json::Value out = json::Value::object();
  write_members(out);
  return out;
}

SceneLightAction SceneLightAction::from(plugins::hue::SceneAction action) {
  SceneLightAction out;
  out.light_id = std::move(action.target.rid);
  out.on = action.action.on && action.action.on->on;
  if (action.action.dimming) out.brightness = action.action.dimming->unit();
  out.color = Color::from_hue(action.action.color, action.action.color_temperature);
  return out;
}

json::Value SceneLightAction::to_json() const {
  json::Value out = json::Value::object();
  out["light_id"] = light_id;
  out["on"] = on;
  out["brightness"] = brightness_json(brightness);
  out["color"] = color_json(color);
  return out;
}

SceneDetail SceneDetail::from(plugins::hue::Scene scene) {
  SceneDetail out;
  for (auto& action : scene.actions) out.actions.push_back(SceneLightAction::from(std::move(action)));
  out.palette = std::move(scene.palette).entries();
  out.info = SceneInfo::from(std::move(scene));
  return out;
}

json::Value SceneDetail::to_json() const {
  json::Value out = json::Value::object();
  info.write_members(out);
  out["actions"] = api::to_json(actions);
  json::Value entries = json::Value::array();
  for (const auto& entry : palette)
    entries.push_back(json::Value{{"color", json::Binding<Color>::write(entry.color)}, {"brightness", brightness_json(entry.brightness)}});
  out["palette"] = std::move(entries);
  return out;
}

json::Value SceneDetailResponse::to_json() const {
  json::Value out = json::Value::object();
  out["success"] = success;
  out["scene"] = scene.to_json();
  return out;
}

json::Value ListLightsResponse::to_json() const { return json::Value{{"lights", api::to_json(lights)}}; }
json::Value ListGroupsResponse::to_json() const { return json::Value{{"groups", api::to_json(groups)}}; }
json::Value ListScenesResponse::to_json() const { return json::Value{{"scenes", api::to_json(scenes)}}; }

// ---- Hue pairing and bridge status ------------------------------------------------------

std::expected<PairRelayRequest, json::ReadError> PairRelayRequest::from_body(std::string_view body) {
  if (body.find_first_not_of(" \t\n\f\r") == std::string_view::npos) return PairRelayRequest{};
  return json::from_text<PairRelayRequest>(body);
}

PairResponse PairResponse::paired(std::optional<std::string> bridge_id) {
  return PairResponse{true, std::move(bridge_id), "Successfully paired with Hue Bridge", std::nullopt};
}

PairResponse PairResponse::failure(std::string message) {
  return PairResponse{false, std::nullopt, std::nullopt, std::move(message)};
}

json::Value PairResponse::to_json() const {
  json::Value out = json::Value::object();
  out["success"] = success;
  if (bridge_id) out["bridge_id"] = *bridge_id;
  if (message) out["message"] = *message;
  if (error) out["error"] = *error;
  return out;
}

RelayStatus RelayStatus::not_configured() {
  return RelayStatus{false, false, std::nullopt, std::nullopt, std::nullopt, "No Hue Bridge configured"};
}

RelayStatus RelayStatus::disconnected(std::string ip_address, std::string error) {
  return RelayStatus{true, false, std::move(ip_address), std::nullopt, std::nullopt, std::move(error)};
}

RelayStatus RelayStatus::connected_to(std::string ip_address, std::string bridge_id, std::string bridge_name) {
  return RelayStatus{true, true, std::move(ip_address), std::move(bridge_id), std::move(bridge_name), std::nullopt};
}

json::Value RelayStatus::to_json() const {
  json::Value out = json::Value::object();
  out["configured"] = configured;
  out["connected"] = connected;
  if (ip_address) out["ip_address"] = *ip_address;
  if (bridge_id) out["bridge_id"] = *bridge_id;
  if (bridge_name) out["bridge_name"] = *bridge_name;
  if (error) out["error"] = *error;
  return out;
}

}  // namespace relay::api

namespace relay::json {

bool Binding<boost::asio::ip::address>::read(Reader& r, boost::asio::ip::address& out) {
  std::string text;
  if (!json::read<std::string>(r, text)) return false;
  auto address = util::parse_ip_literal(text);
  if (!address) {
    r.fail_data(address.error().message());
    r.fix_position();
    return false;
  }
  out = *address;
  return true;
}

bool Binding<api::Color>::read(Reader& r, api::Color& out) {
  api::ColorFields fields;
  if (!json::read(r, fields)) return false;
  auto color = fields.to_color();
  if (!color) {
    r.fail_data(std::move(color.error()));
    r.fix_position();
    return false;
  }
  out = std::move(*color);
  return true;
}

Value Binding<api::Color>::write(const api::Color& color) {
  Value out = Value::object();
  if (const auto* hs = std::get_if<api::Color::HueSaturation>(&color.value)) {
    out["hue"] = write_float(hs->hue);
    out["saturation"] = write_float(hs->saturation);
  } else if (const auto* rgb = std::get_if<api::Color::Rgb>(&color.value)) {
    out["red"] = rgb->red;
    out["green"] = rgb->green;
    out["blue"] = rgb->blue;
  } else {
    out["kelvin"] = std::get<api::Color::Kelvin>(color.value).kelvin;
  }
  return out;
}

}  // namespace relay::json
