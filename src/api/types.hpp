#pragma once
// Wire records of the API: the plugins' common error body, and the Hue API's
// request bodies, colours and state values with their JSON forms.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <vector>

#include <boost/asio/ip/address.hpp>

#include "http/message.hpp"
#include "json/bind.hpp"
#include "util/time.hpp"

namespace relay::plugins::hue {
struct HueColor;
struct ColorTemperature;
struct Light;
struct Group;
struct Scene;
struct SceneAction;
}  // namespace relay::plugins::hue

namespace relay::api {

struct ErrorResponse {
  std::string error;
  std::optional<std::string> details;

  static ErrorResponse make(std::string message) { return ErrorResponse{std::move(message), std::nullopt}; }
  json::Value to_json() const;
  // The body as a JSON response with the given status.
  http::Response into_response(unsigned status) const;
};

// A JSON error answer: `status` with {"error": message}.
http::Response error_response(unsigned status, std::string message);

// How long a caller refused for a shortage of descriptors, memory or
// processes is asked to wait: runs and transfers under way give theirs back
// within moments.
inline constexpr std::string_view kShortageRetryAfterSeconds = "3";
// `answer` (a 503 for such a shortage) with Retry-After set to that.
http::Response retry_after_shortage(http::Response answer);

// ---- Hue ---------------------------------------------------------------------------

// A colour of the Hue API: hue and saturation, red, green and blue, or a colour
// temperature. Its JSON form is untagged; the members tell the form.
struct Color {
  // (No default member initializers: the variant below needs them default-constructible here.)
  struct HueSaturation {
    float hue;         // fraction of the colour circle, 0.0 to 1.0 when valid
    float saturation;  // 0.0 to 1.0 when valid
    bool operator==(const HueSaturation&) const = default;
  };
  struct Rgb {
    std::uint8_t red, green, blue;
    bool operator==(const Rgb&) const = default;
  };
  struct Kelvin {
    std::uint16_t kelvin;  // 2000 to 6500 in a valid request
    bool operator==(const Kelvin&) const = default;
  };
  std::variant<HueSaturation, Rgb, Kelvin> value;

  bool operator==(const Color&) const = default;

  // A light's colour as the bridge reports it: Kelvin when the colour temperature
  // holds a mirek (1000000 / mirek clamped to 153..500, so 2000 to 6535), else the
  // RGB of the xy point, else none.
  static std::optional<Color> from_hue(const std::optional<plugins::hue::HueColor>& color,
                                       const std::optional<plugins::hue::ColorTemperature>& temperature);
};

// The members through which a Color is read; every member optional.
struct ColorFields {
  std::optional<float> hue, saturation;
  std::optional<std::uint8_t> red, green, blue;
  std::optional<std::uint16_t> kelvin;

  // What is wrong with the set of members given, or none when they make exactly one colour
  // ("a hue/saturation colour is missing `saturation`", ...).
  std::optional<std::string> complaint() const;
  // The colour, or the complaint.
  std::expected<Color, std::string> to_color() const;
};

// The eight ways a request can be refused after it was read.
class ValidationError {
 public:
  enum class Kind {
    BrightnessOutOfRange,
    BrightnessDeltaOutOfRange,
    CompetingBrightness,
    EmptyRequest,
    HueOutOfRange,
    SaturationOutOfRange,
    TemperatureOutOfRange,
    NegativeTransition,
  };
  explicit ValidationError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  // "brightness must be between 0.0 and 1.0", ...
  std::string_view message() const;
  // The kind's name ("EmptyRequest").
  std::string_view debug() const;
  bool operator==(const ValidationError&) const = default;

 private:
  Kind kind_;
};

// The body of a light's state change and of a room's or zone's action.
struct SetLightStateRequest {
  std::optional<bool> on{};
  std::optional<float> brightness{};        // fraction 0.0 to 1.0
  std::optional<float> brightness_delta{};  // -1.0 to 1.0, not zero
  std::optional<Color> color{};
  std::optional<float> transition{};  // seconds, not negative

  // The first failure, in the fixed order of checks; NaN is out of every range.
  // A request that sets only `transition` is valid.
  std::expected<void, ValidationError> validate() const;
};

enum class SceneRecallMode { Active, DynamicPalette, Static };
// "active", "dynamic_palette", "static".
std::string_view text(SceneRecallMode mode);

// The optional body of a scene recall.
struct RecallSceneRequest {
  SceneRecallMode mode = SceneRecallMode::Active;
  std::optional<float> brightness{};  // fraction 0.0 to 1.0
  std::optional<float> transition{};  // seconds

  // An empty body, or one of only space, tab, line feed, form feed and carriage
  // return, is the default request; anything else is read as one JSON object.
  static std::expected<RecallSceneRequest, json::ReadError> from_body(std::string_view body);
  std::expected<void, ValidationError> validate() const;
};

// A scene's activity as the bridge reports it; any other word is Unknown.
enum class SceneActive { Inactive, Static, DynamicPalette, Unknown };
// "inactive", "static", "dynamic_palette", "unknown".
std::string_view text(SceneActive active);

// One colour of a scene's palette; the brightness is written as null when absent.
struct PaletteEntry {
  Color color;
  std::optional<float> brightness;
  bool operator==(const PaletteEntry&) const = default;
};

// A room's or zone's state: on when a member light is on; the mean brightness of those that are.
struct GroupState {
  std::string id;
  bool on = false;
  float brightness = 0;
  bool operator==(const GroupState&) const = default;
};

// ---- Hue views ----------------------------------------------------------------------
//
// What the Hue routes answer, made from the bridge's records; the relay never
// reads them back. Each `to_json` writes the members in their order, with
// brightness as the shortest f32 form with a fraction and times in RFC 3339
// with "Z"; the routes send it compactly (json::to_compact), the `hue` command
// prints lists indented (json::to_pretty).

// The summary of one light.
struct LightInfo {
  std::string id;
  std::string name;
  bool on = false;
  float brightness = 1.0f;  // fraction; 1.0 without dimming
  bool reachable = true;    // always true
  std::optional<Color> color;  // null when the light reports none

  static LightInfo from(const plugins::hue::Light& light);
  json::Value to_json() const;
};

// The state of one light; a light without colour shows hue 0.0, saturation 0.0.
struct LightState {
  bool on = false;
  float brightness = 1.0f;
  Color color{Color::HueSaturation{0.0f, 0.0f}};

  static LightState from(const plugins::hue::Light& light);
  json::Value to_json() const;
};

// `success`, then `state` when there is one.
struct LightStateResponse {
  bool success = false;
  std::optional<LightState> state;
  json::Value to_json() const;
};

// The summary of one room or zone: its member lights, in the order of its children.
struct GroupInfo {
  std::string id;
  std::string name;  // "" without metadata
  std::vector<std::string> lights;

  static GroupInfo from(plugins::hue::Group group);
  json::Value to_json() const;
};

struct GroupStateResponse {
  bool success = false;
  GroupState state;
  json::Value to_json() const;
};

// The summary of one scene; `group_id` and `image_id` are left out when absent.
struct SceneInfo {
  std::string id;
  std::string name;
  std::optional<std::string> group_id;
  SceneActive active = SceneActive::Inactive;
  std::optional<util::UtcTime> last_recall;  // null when never recalled
  float speed = 0;
  bool auto_dynamic = false;
  std::optional<std::string> image_id;

  static SceneInfo from(plugins::hue::Scene scene);
  json::Value to_json() const;
  // Appends the members to `out` (the scene detail writes them as its own).
  void write_members(json::Value& out) const;
};

// What a scene does to one light; brightness and colour are null when absent.
struct SceneLightAction {
  std::string light_id;
  bool on = false;
  std::optional<float> brightness;
  std::optional<Color> color;

  static SceneLightAction from(plugins::hue::SceneAction action);
  json::Value to_json() const;
};

// A scene with its actions and palette: the summary's members, then `actions` and `palette`.
struct SceneDetail {
  SceneInfo info;
  std::vector<SceneLightAction> actions;
  std::vector<PaletteEntry> palette;

  static SceneDetail from(plugins::hue::Scene scene);
  json::Value to_json() const;
};

struct SceneDetailResponse {
  bool success = false;
  SceneDetail scene;
  json::Value to_json() const;
};

struct ListLightsResponse {
  std::vector<LightInfo> lights;
  json::Value to_json() const;
};

struct ListGroupsResponse {
  std::vector<GroupInfo> groups;
  json::Value to_json() const;
};

struct ListScenesResponse {
  std::vector<SceneInfo> scenes;
  json::Value to_json() const;
};

// A list of views as a JSON array, in the list's order ([] when empty).
template <class View>
json::Value to_json(const std::vector<View>& views) {
  json::Value out = json::Value::array();
  for (const auto& view : views) out.push_back(view.to_json());
  return out;
}

// ---- Hue pairing and bridge status ------------------------------------------------------

// The optional body of a pairing: no address means the bridge is discovered.
struct PairRelayRequest {
  std::optional<boost::asio::ip::address> ip_address;

  // An empty body, or one of only space, tab, line feed, form feed and carriage
  // return, is the request without an address; anything else is read as one
  // JSON object with at most the member `ip_address` (an IP literal, or null).
  static std::expected<PairRelayRequest, json::ReadError> from_body(std::string_view body);
};

// The pairing route's answer; absent members are left out.
struct PairResponse {
  bool success = false;
  std::optional<std::string> bridge_id;
  std::optional<std::string> message;
  std::optional<std::string> error;

  // The success form: "Successfully paired with Hue Bridge" with the stored bridge's id.
  static PairResponse paired(std::optional<std::string> bridge_id);
  // The failure form: `success` false and `error` alone.
  static PairResponse failure(std::string message);
  json::Value to_json() const;
};

// Whether a bridge is paired and answers; absent members are left out.
struct RelayStatus {
  bool configured = false;
  bool connected = false;
  std::optional<std::string> ip_address;  // the stored address, IPv6 without brackets
  std::optional<std::string> bridge_id;   // as the bridge reported it just now
  std::optional<std::string> bridge_name;
  std::optional<std::string> error;

  // Nothing paired: "No Hue Bridge configured".
  static RelayStatus not_configured();
  // Paired, but the bridge is not usable for the reason given.
  static RelayStatus disconnected(std::string ip_address, std::string error);
  static RelayStatus connected_to(std::string ip_address, std::string bridge_id, std::string bridge_name);
  json::Value to_json() const;
};

}  // namespace relay::api

namespace relay::json {

template <>
struct Binding<api::Color> {
  // Read as ColorFields, then the complaint (if any) as a data error of this value.
  static bool read(Reader& r, api::Color& out);
  // {"hue", "saturation"}, {"red", "green", "blue"} or {"kelvin"}.
  static Value write(const api::Color& color);
};

template <>
struct Binding<api::ColorFields> {
  using T = api::ColorFields;
  static constexpr std::string_view name = "ColorFields";
  static constexpr auto members =
      std::tuple{member("hue", &T::hue),   member("saturation", &T::saturation), member("red", &T::red),
                 member("green", &T::green), member("blue", &T::blue),           member("kelvin", &T::kelvin)};
  static constexpr bool deny_unknown = true;
};

template <>
struct Binding<api::SetLightStateRequest> {
  using T = api::SetLightStateRequest;
  static constexpr std::string_view name = "SetLightStateRequest";
  static constexpr auto members =
      std::tuple{member("on", &T::on), member("brightness", &T::brightness),
                 member("brightness_delta", &T::brightness_delta), member("color", &T::color),
                 member("transition", &T::transition)};
  static constexpr bool deny_unknown = true;
};

template <>
struct Binding<api::SceneRecallMode> {
  static constexpr std::string_view name = "SceneRecallMode";
  static constexpr std::array variants{
      Variant<api::SceneRecallMode>{"active", api::SceneRecallMode::Active},
      Variant<api::SceneRecallMode>{"dynamic_palette", api::SceneRecallMode::DynamicPalette},
      Variant<api::SceneRecallMode>{"static", api::SceneRecallMode::Static},
  };
};

template <>
struct Binding<api::RecallSceneRequest> {
  using T = api::RecallSceneRequest;
  static constexpr std::string_view name = "RecallSceneRequest";
  static constexpr auto members = std::tuple{member("mode", &T::mode), member("brightness", &T::brightness),
                                             member("transition", &T::transition)};
  static constexpr bool deny_unknown = true;
};

// Any string, a word but the four read as Unknown; "invalid type: ..., expected a
// scene status string" for anything else.
template <>
struct Binding<api::SceneActive> {
  static constexpr std::string_view name = "SceneActive";
  static constexpr std::array variants{
      Variant<api::SceneActive>{"inactive", api::SceneActive::Inactive},
      Variant<api::SceneActive>{"static", api::SceneActive::Static},
      Variant<api::SceneActive>{"dynamic_palette", api::SceneActive::DynamicPalette},
      Variant<api::SceneActive>{"unknown", api::SceneActive::Unknown},
  };
  static constexpr api::SceneActive fallback = api::SceneActive::Unknown;
  static constexpr std::string_view expected = "a scene status string";
};

template <>
struct Binding<api::PaletteEntry> {
  using T = api::PaletteEntry;
  static constexpr std::string_view name = "PaletteEntry";
  static constexpr auto members = std::tuple{required("color", &T::color), member("brightness", &T::brightness)};
};

// An IP address literal as a JSON string (util::parse_ip_literal's forms only).
template <>
struct Binding<boost::asio::ip::address> {
  // "invalid IP address syntax" for any other text.
  static bool read(Reader& r, boost::asio::ip::address& out);
};

template <>
struct Binding<api::PairRelayRequest> {
  using T = api::PairRelayRequest;
  static constexpr std::string_view name = "PairRelayRequest";
  static constexpr auto members = std::tuple{member("ip_address", &T::ip_address)};
  static constexpr bool deny_unknown = true;
};

template <>
struct Binding<api::GroupState> {
  using T = api::GroupState;
  static constexpr std::string_view name = "GroupState";
  static constexpr auto members =
      std::tuple{required("id", &T::id), required("on", &T::on), required("brightness", &T::brightness)};
};

}  // namespace relay::json
