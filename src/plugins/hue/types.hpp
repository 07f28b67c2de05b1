#pragma once
// The bridge's resources as the relay reads them from its "/clip/v2"
// interface, the command bodies the relay sends it, and the conversions
// between the bridge's units (percent, mirek, CIE xy) and the API's.
//
// Records read from the bridge skip every member they do not name; a listed
// member given twice, a missing required member or a value of the wrong type
// fails the whole read. The readers are the JSON bindings at the end.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "api/types.hpp"
#include "json/bind.hpp"
#include "json/time.hpp"
#include "util/time.hpp"

namespace relay::plugins::hue {

// The kind of a bridge resource. Any wire string but the seven names is Other.
enum class ResourceKind { Bridge, Light, Device, Room, Zone, Scene, GroupedLight, Other };

// "bridge", "light", "device", "room", "zone", "scene", "grouped_light", "unknown" for Other:
// the word of request paths and messages.
std::string_view display_name(ResourceKind kind);
// "Bridge", ..., "GroupedLight", "Other": the word of diagnostic forms.
std::string_view diagnostic_name(ResourceKind kind);
// Exact, case-sensitive; never fails.
ResourceKind resource_kind_from_wire(std::string_view text);

struct ResourceLink {
  std::string rid;
  std::optional<ResourceKind> rtype;
  bool operator==(const ResourceLink&) const = default;
};

struct Metadata {
  std::string name;
  std::optional<ResourceLink> image;
};

struct On {
  bool on = false;
};

struct Dimming {
  float brightness = 0;  // percent, as the bridge gives it (no range test)

  // The percent clamped to 0..100, divided by 100.
  float unit() const;
};

struct XyPoint {
  float x = 0;
  float y = 0;

  // The sRGB colour of the point at full brightness; black when y is exactly 0.
  api::Color::Rgb to_rgb() const;
};

struct HueColor {
  std::optional<XyPoint> xy;
};

struct ColorTemperature {
  std::optional<std::uint16_t> mirek;

  // 1000000 / mirek clamped to 153..500 (2000 to 6535), or none without a mirek.
  std::optional<std::uint32_t> kelvin() const;
};

struct Light {
  std::string id;
  Metadata metadata;
  On on;
  std::optional<Dimming> dimming;
  std::optional<HueColor> color;
  std::optional<ColorTemperature> color_temperature;

  // 1.0 without dimming, else Dimming::unit.
  float brightness() const;
  // Kelvin when a mirek is given, else the RGB of the xy point, else none.
  std::optional<api::Color> api_color() const;
};

// Device id to the ids of its light services, in the device's order.
using DeviceLightMap = std::unordered_map<std::string, std::vector<std::string>>;

// A room or a zone.
struct Group {
  std::string id;
  std::optional<Metadata> metadata;
  std::vector<ResourceLink> children;
  std::vector<ResourceLink> services;

  // The first service of kind GroupedLight, or none.
  std::optional<ResourceLink> grouped_light() const;
  // Replaces the children by one Light link per member light, each once, in
  // first-seen order: light children as they are, device children by the map's
  // lights for them, every other child dropped.
  void expand_children(const DeviceLightMap& device_lights);
  // The group's own id; on when a light whose id is a child's rid is on; the mean
  // brightness of those lights, 0.0 when none is on.
  api::GroupState state(const std::vector<Light>& lights) const;
};

struct Device {
  std::string id;
  std::optional<Metadata> metadata;
  std::vector<ResourceLink> services;
};

using api::SceneActive;

struct SceneStatus {
  SceneActive active = SceneActive::Inactive;
  std::optional<util::UtcTime> last_recall;
};

// Light settings of a scene action or a palette entry; nothing is required.
struct LightAction {
  std::optional<On> on;
  std::optional<Dimming> dimming;
  std::optional<HueColor> color;
  std::optional<ColorTemperature> color_temperature;
};

struct SceneAction {
  ResourceLink target;
  LightAction action;
};

struct ScenePalette {
  std::vector<LightAction> color;
  std::vector<LightAction> color_temperature;

  // The colour entries, then the colour-temperature entries; each with the colour of
  // Color::from_hue (skipped without one) and Dimming::unit as brightness when dimmed.
  std::vector<api::PaletteEntry> entries() &&;
};

struct Scene {
  std::string id;
  Metadata metadata;
  std::optional<ResourceLink> group;
  std::vector<SceneAction> actions;
  ScenePalette palette;
  float speed = 0;
  bool auto_dynamic = false;
  SceneStatus status;
};

// The bridge resource.
struct BridgeConfig {
  std::string bridge_id;
  std::optional<ResourceLink> owner;  // the device that carries the bridge's name
};

// The three commands whose refusal an error names.
enum class HueOperation { SetLightState, SetGroupAction, RecallScene };
// "set light state", "set group action", "recall scene".
std::string_view display_text(HueOperation operation);
// "SetLightState", ...
std::string_view diagnostic_name(HueOperation operation);
// Light, GroupedLight, Scene: the kind its decode and bridge-reported failures name.
ResourceKind resource_kind(HueOperation operation);

// ---- bodies sent to the bridge ---------------------------------------------------------

enum class DimmingDeltaAction { Up, Down };

struct DimmingDelta {
  DimmingDeltaAction action = DimmingDeltaAction::Up;
  float brightness_delta = 0;  // percent
};

struct Dynamics {
  std::uint32_t duration = 0;  // milliseconds
};

// The body of a light's or grouped light's change; absent members are left out.
struct SetLightRequest {
  std::optional<On> on;
  std::optional<Dimming> dimming;
  std::optional<DimmingDelta> dimming_delta;
  std::optional<HueColor> color;
  std::optional<ColorTemperature> color_temperature;
  std::optional<Dynamics> dynamics;

  // The bridge's body for a validated request: brightness in percent, Kelvin as mirek,
  // RGB and hue/saturation as an xy point, the transition in milliseconds (saturating).
  static SetLightRequest from(const api::SetLightStateRequest& request);
  // Compact members in the order on, dimming, dimming_delta, color, color_temperature, dynamics.
  json::Value to_json() const;
};

enum class SceneRecallAction { Active, DynamicPalette, Static };

struct RecallAction {
  SceneRecallAction action = SceneRecallAction::Active;
  std::optional<std::uint32_t> duration;  // milliseconds
  std::optional<Dimming> dimming;
};

// The body of a scene recall.
struct ActivateSceneRequest {
  RecallAction recall;

  // The recall action named like the mode, the transition in milliseconds
  // (saturating), the brightness in percent.
  static ActivateSceneRequest from(const api::RecallSceneRequest& request);
  json::Value to_json() const;
};

// A float as a whole number of type I: truncated, NaN and negatives 0, too large the maximum.
template <class I>
I saturating_cast(float value) {
  static_assert(std::is_unsigned_v<I>);
  if (!(value >= 0.0f)) return 0;
  if (value >= std::ldexp(1.0f, std::numeric_limits<I>::digits)) return std::numeric_limits<I>::max();
  return static_cast<I>(value);
}

}  // namespace relay::plugins::hue

namespace relay::json {

// A string, any text but the seven names read as Other; a number, boolean, array
// or object fails with "expected value". The texts are the display names.
template <>
struct Binding<plugins::hue::ResourceKind> {
  using K = plugins::hue::ResourceKind;
  static constexpr std::string_view name = "ResourceKind";
  static constexpr auto variants = std::array{
      Variant<K>{"bridge", K::Bridge}, Variant<K>{"light", K::Light},
      Variant<K>{"device", K::Device}, Variant<K>{"room", K::Room},
      Variant<K>{"zone", K::Zone},     Variant<K>{"scene", K::Scene},
      Variant<K>{"grouped_light", K::GroupedLight}, Variant<K>{"unknown", K::Other}};
  static constexpr K fallback = K::Other;
};

#define RELAY_HUE_RECORD(Type, ...)                      \
  template <>                                            \
  struct Binding<plugins::hue::Type> {                   \
    using T = plugins::hue::Type;                        \
    static constexpr std::string_view name = #Type;      \
    static constexpr auto members = std::tuple{__VA_ARGS__}; \
  }

RELAY_HUE_RECORD(ResourceLink, required("rid", &T::rid), member("rtype", &T::rtype));
RELAY_HUE_RECORD(Metadata, required("name", &T::name), member("image", &T::image));
RELAY_HUE_RECORD(On, required("on", &T::on));
RELAY_HUE_RECORD(Dimming, required("brightness", &T::brightness));
RELAY_HUE_RECORD(XyPoint, required("x", &T::x), required("y", &T::y));
RELAY_HUE_RECORD(HueColor, member("xy", &T::xy));
RELAY_HUE_RECORD(ColorTemperature, member("mirek", &T::mirek));
RELAY_HUE_RECORD(Light, required("id", &T::id), required("metadata", &T::metadata), required("on", &T::on),
                 member("dimming", &T::dimming), member("color", &T::color),
                 member("color_temperature", &T::color_temperature));
RELAY_HUE_RECORD(Group, required("id", &T::id), member("metadata", &T::metadata), member("children", &T::children),
                 member("services", &T::services));
RELAY_HUE_RECORD(Device, required("id", &T::id), member("metadata", &T::metadata), member("services", &T::services));
RELAY_HUE_RECORD(SceneStatus, member("active", &T::active), member("last_recall", &T::last_recall));
RELAY_HUE_RECORD(LightAction, member("on", &T::on), member("dimming", &T::dimming), member("color", &T::color),
                 member("color_temperature", &T::color_temperature));
RELAY_HUE_RECORD(SceneAction, required("target", &T::target), required("action", &T::action));
RELAY_HUE_RECORD(ScenePalette, member("color", &T::color), member("color_temperature", &T::color_temperature));
RELAY_HUE_RECORD(Scene, required("id", &T::id), required("metadata", &T::metadata), member("group", &T::group),
                 member("actions", &T::actions), member("palette", &T::palette), member("speed", &T::speed),
                 member("auto_dynamic", &T::auto_dynamic), member("status", &T::status));
RELAY_HUE_RECORD(BridgeConfig, required("bridge_id", &T::bridge_id), member("owner", &T::owner));

#undef RELAY_HUE_RECORD

}  // namespace relay::json
