#include "plugins/hue/types.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "plugins/hue/error.hpp"
#include "plugins/hue/pairing.hpp"

namespace relay::plugins::hue {
namespace {

// The reading failure's description, or "ok".
template <class T>
std::string read_outcome(std::string_view text) {
  auto read = json::from_text<T>(text);
  return read ? "ok" : read.error().description;
}

template <class T>
T read_one(const std::string& item) {
  auto read = json::from_text<HueResponse<T>>(R"({"errors":[],"data":[)" + item + "]}");
  EXPECT_TRUE(read) << item << ": " << read.error().message();
  return read ? std::move(read->items.at(0)) : T{};
}

struct ReadCase {
  std::string text;
  std::string outcome;  // "ok" or the failure's description
};

void expect_outcomes(std::string_view what, auto reader, std::initializer_list<ReadCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(reader(c.text), c.outcome) << what << ": " << c.text;
}

std::string light(std::string_view members) {
  return R"({"id":"L1","metadata":{"name":"Desk"},"on":{"on":true})" + std::string(members) + "}";
}

TEST(HueReadingTest, EnvelopesFollowTheReadingRules) {
  auto lights = [](const std::string& t) { return read_outcome<HueResponse<Light>>(t); };
  expect_outcomes("envelope", lights,
                  {
                      {R"({"data":[]})", "ok"},
                      {R"({"data":[],"errors":[],"type":"extra"})", "ok"},
                      {R"({"errors":[{"description":"x"}]})", "missing field `data`"},
                      {R"({"data":[],"errors":null})", "invalid type: null, expected a sequence"},
                      {R"({"data":null})", "invalid type: null, expected a sequence"},
                      {R"({"data":[],"data":[]})", "duplicate field `data`"},
                      {R"({"data":[],"errors":[{"type":1}]})", "missing field `description`"},
                      {R"({"data":[],"errors":[{"description":"x","address":"/"}]})", "ok"},
                      {R"({"data":[],"errors":["x"]})", "invalid type: string \"x\", expected struct HueApiError"},
                      {"[" + light("") + "]", "invalid type: map, expected a sequence"},  // read as the members in order
                      {light(""), "missing field `data`"},
                      {"", "EOF while parsing a value"},
                      {"null", "invalid type: null, expected struct HueResponse"},
                      {"\"x\"", "invalid type: string \"x\", expected struct HueResponse"},
                      {R"({"data":[]} {})", "trailing characters"},
                      {"{\"data\":[]} \n\t\r", "ok"},
                      {R"({"data":[)" + light("") + R"(,{"id":"L2","metadata":{"name":"b"}}]})", "missing field `on`"},
                  });
}

TEST(HueReadingTest, LightsKeepTheBridgesValuesAndSkipTheRest) {
  auto one = [](const std::string& members) { return read_outcome<HueResponse<Light>>(R"({"data":[)" + light(members) + "]}"); };
  expect_outcomes("light", one,
                  {
                      {"", "ok"},
                      {R"(,"dimming":null,"color":null,"color_temperature":null)", "ok"},
                      {R"(,"dimming":{})", "missing field `brightness`"},
                      {R"(,"color":{},"color_temperature":{})", "ok"},
                      {R"(,"color":{"xy":null},"color_temperature":{"mirek":null})", "ok"},
                      {R"(,"color":{"xy":{"x":0.1}})", "missing field `y`"},
                      {R"(,"color_temperature":{"mirek":366.5})", "invalid type: floating point `366.5`, expected u16"},
                      {R"(,"color_temperature":{"mirek":-1})", "invalid value: integer `-1`, expected u16"},
                      {R"(,"color_temperature":{"mirek":65536})", "invalid value: integer `65536`, expected u16"},
                      {R"(,"dimming":{"brightness":"50"})", "invalid type: string \"50\", expected f32"},
                      {R"(,"on":{"on":false})", "duplicate field `on`"},
                      {R"(,"extra":{"deep":[1,{"on":null}]},"metadata2":null)", "ok"},
                  });
  EXPECT_EQ(read_outcome<HueResponse<Light>>(R"({"data":[{"id":"L1","metadata":{"name":"a"},"on":true}]})"),
            "invalid type: boolean `true`, expected struct On");
  EXPECT_EQ(read_outcome<HueResponse<Light>>(R"({"data":[{"id":5,"metadata":{"name":"a"},"on":{"on":true}}]})"),
            "invalid type: integer `5`, expected a string");

  const Light bare = read_one<Light>(light(""));
  EXPECT_FALSE(bare.dimming || bare.color || bare.color_temperature);
  const Light full = read_one<Light>(
      light(R"(,"dimming":{"brightness":100},"color":{"xy":{"x":0.5,"y":0.25}},"color_temperature":{"mirek":366})"));
  EXPECT_EQ(full.dimming->brightness, 100.0f);
  EXPECT_EQ(full.color->xy->y, 0.25f);
  EXPECT_EQ(full.color_temperature->mirek, 366);
  // Numbers beyond f32 read as infinities, never through an out-of-range conversion.
  EXPECT_EQ(read_one<Light>(light(R"(,"dimming":{"brightness":1e39})")).dimming->brightness,
            std::numeric_limits<float>::infinity());
  EXPECT_EQ(read_one<Light>(light(R"(,"dimming":{"brightness":-1e300})")).dimming->brightness,
            -std::numeric_limits<float>::infinity());
  EXPECT_EQ(read_one<Light>(light(R"(,"dimming":{"brightness":3.4028235e38})")).dimming->brightness,
            std::numeric_limits<float>::max());
}

TEST(HueReadingTest, LinksKindsAndMetadata) {
  auto link = [](const std::string& t) { return read_outcome<ResourceLink>(t); };
  expect_outcomes("link", link,
                  {
                      {R"({"rid":"a"})", "ok"},
                      {R"({"rid":"a","rtype":null})", "ok"},
                      {R"({"rtype":"light"})", "missing field `rid`"},
                      {R"({"rid":"a","rtype":5})", "expected value"},
                      {R"({"rid":"a","rtype":true})", "expected value"},
                      {R"({"rid":"a","rtype":["light"]})", "expected value"},
                  });
  struct KindCase {
    const char* wire;
    ResourceKind kind;
  };
  for (auto [wire, kind] : {KindCase{"bridge", ResourceKind::Bridge}, {"light", ResourceKind::Light},
                            {"device", ResourceKind::Device}, {"room", ResourceKind::Room},
                            {"zone", ResourceKind::Zone}, {"scene", ResourceKind::Scene},
                            {"grouped_light", ResourceKind::GroupedLight}, {"Light", ResourceKind::Other},
                            {"motion", ResourceKind::Other}, {"", ResourceKind::Other}}) {
    auto read = json::from_text<ResourceLink>(fmt::format(R"({{"rid":"a","rtype":"{}"}})", wire));
    ASSERT_TRUE(read) << wire;
    EXPECT_EQ(read->rtype, kind) << wire;
  }
  EXPECT_FALSE(json::from_text<ResourceLink>(R"({"rid":"a"})")->rtype);
  EXPECT_EQ(display_name(ResourceKind::Other), "unknown");
  EXPECT_EQ(display_name(ResourceKind::GroupedLight), "grouped_light");
  EXPECT_EQ(diagnostic_name(ResourceKind::GroupedLight), "GroupedLight");

  auto metadata = [](const std::string& t) { return read_outcome<Metadata>(t); };
  expect_outcomes("metadata", metadata,
                  {{R"({"name":"a"})", "ok"}, {R"({"name":"a","image":null})", "ok"}, {R"({"image":null})", "missing field `name`"}});
}

TEST(HueReadingTest, GroupsDevicesScenesAndTheBridge) {
  expect_outcomes("group", [](const std::string& t) { return read_outcome<Group>(t); },
                  {{R"({"id":"r"})", "ok"},
                   {R"({"id":"r","children":null})", "invalid type: null, expected a sequence"},
                   {R"({"metadata":{"name":"a"}})", "missing field `id`"}});
  expect_outcomes("device", [](const std::string& t) { return read_outcome<Device>(t); }, {{R"({"id":"d"})", "ok"}});
  const std::string scene = R"({"id":"s","metadata":{"name":"a"})";
  expect_outcomes("scene", [](const std::string& t) { return read_outcome<Scene>(t); },
                  {
                      {scene + "}", "ok"},
                      {R"({"id":"s"})", "missing field `metadata`"},
                      {scene + R"(,"status":null})", "invalid type: null, expected struct SceneStatus"},
                      {scene + R"(,"speed":null})", "invalid type: null, expected f32"},
                      {scene + R"(,"auto_dynamic":null})", "invalid type: null, expected a boolean"},
                      {scene + R"(,"palette":null})", "invalid type: null, expected struct ScenePalette"},
                      {scene + R"(,"status":{"active":null}})", "invalid type: null, expected a scene status string"},
                      {scene + R"(,"status":{"last_recall":"yesterday"}})",
                       "invalid value: string \"yesterday\", expected an RFC 3339 date-time"},
                      {scene + R"(,"actions":[{"action":{}}]})", "missing field `target`"},
                      {scene + R"(,"actions":[{"target":{"rid":"l"},"action":{}}]})", "ok"},
                  });
  expect_outcomes("bridge", [](const std::string& t) { return read_outcome<BridgeConfig>(t); },
                  {{R"({"bridge_id":"b"})", "ok"}, {R"({"owner":{"rid":"d"}})", "missing field `bridge_id`"}});

  const Scene bare = read_one<Scene>(scene + "}");
  EXPECT_FALSE(bare.group);
  EXPECT_TRUE(bare.actions.empty() && bare.palette.color.empty() && bare.palette.color_temperature.empty());
  EXPECT_EQ(bare.speed, 0.0f);
  EXPECT_FALSE(bare.auto_dynamic);
  EXPECT_EQ(bare.status.active, SceneActive::Inactive);
  EXPECT_FALSE(bare.status.last_recall);
  struct ActiveCase {
    const char* status;
    SceneActive active;
  };
  for (auto [status, active] : {ActiveCase{"{}", SceneActive::Inactive},
                                {R"({"active":"dynamic_palette"})", SceneActive::DynamicPalette},
                                {R"({"active":"static"})", SceneActive::Static},
                                {R"({"active":"Static"})", SceneActive::Unknown},
                                {R"({"active":""})", SceneActive::Unknown}})
    EXPECT_EQ(read_one<Scene>(scene + R"(,"status":)" + status + "}").status.active, active) << status;
  const Scene full = read_one<Scene>(
      scene + R"(,"palette":{"dimming":[{"brightness":5}]},"status":{"last_recall":"2025-03-01T18:04:05.5Z"},)"
              R"("actions":[{"target":{"rid":"l"},"action":{"color":{"xy":{"x":0.1,"y":0.2}},"dimming":{"brightness":3}}}]})");
  EXPECT_TRUE(full.palette.color.empty() && full.palette.color_temperature.empty());
  EXPECT_EQ(util::format_rfc3339(*full.status.last_recall, util::TimeStyle::z_auto), "2025-03-01T18:04:05.500Z");
  EXPECT_TRUE(full.actions[0].action.color && full.actions[0].action.dimming && !full.actions[0].action.on);
}

TEST(HueReadingTest, PairingRecords) {
  auto replies = [](const std::string& t) { return read_outcome<std::vector<CreateUserResponse>>(t); };
  expect_outcomes("create user", replies,
                  {
                      {R"([{"success":{"username":"abc","clientkey":"k"}}])", "ok"},
                      {R"([{"error":{"type":101,"address":"","description":"link button not pressed"}}])", "ok"},
                      {R"([{}])", "ok"},
                      {R"([{"success":{"clientkey":"k"}}])", "missing field `username`"},
                      {R"([{"error":{"type":-1,"description":"x"}}])", "invalid value: integer `-1`, expected u32"},
                      {R"([{"error":{"type":4294967296,"description":"x"}}])",
                       "invalid value: integer `4294967296`, expected u32"},
                      {R"({"success":{}})", "invalid type: map, expected a sequence"},
                      {R"([5])", "invalid type: integer `5`, expected struct CreateUserResponse"},
                  });
  EXPECT_EQ(read_outcome<ConfigResponse>(R"({"name":"Hue"})"), "missing field `bridgeid`");
  EXPECT_EQ(json::from_text<ConfigResponse>(R"({"bridgeid":"ECB5FAFFFE0A1B2C","x":1})")->bridgeid, "ECB5FAFFFE0A1B2C");
  EXPECT_EQ(read_outcome<std::vector<HueDiscoveryEntry>>(R"([{"id":"a","internalipaddress":"1.2.3.4","port":443}])"), "ok");
  EXPECT_EQ(read_outcome<std::vector<HueDiscoveryEntry>>(R"([{"id":"a"}])"), "missing field `internalipaddress`");
  EXPECT_EQ(json::to_compact(CreateUserRequest{"wyxxrgbd-uheeq#ohompq"}.to_json()),
            R"({"devicetype":"wyxxrgbd-uheeq#ohompq"})");
}

TEST(HueConversionTest, BrightnessTemperatureAndColourOfALight) {
  struct BrightnessCase {
    std::optional<float> percent;
    float fraction;
  };
  for (auto [percent, fraction] : {BrightnessCase{std::nullopt, 1.0f}, {150.0f, 1.0f}, {-5.0f, 0.0f}, {42.0f, 0.42f},
                                   {35.5f, 0.355f}, {std::numeric_limits<float>::infinity(), 1.0f}}) {
    Light l;
    if (percent) l.dimming = Dimming{*percent};
    EXPECT_FLOAT_EQ(l.brightness(), fraction) << percent.value_or(-1);
  }
  struct KelvinCase {
    std::uint16_t mirek;
    std::uint32_t kelvin;
  };
  for (auto [mirek, kelvin] : {KelvinCase{366, 2732}, {154, 6493}, {0, 6535}, {100, 6535}, {153, 6535}, {500, 2000},
                               {600, 2000}, {65535, 2000}})
    EXPECT_EQ(ColorTemperature{mirek}.kelvin(), kelvin) << mirek;
  EXPECT_FALSE(ColorTemperature{}.kelvin());

  struct RgbCase {
    float x, y;
    api::Color::Rgb rgb;
  };
  for (auto [x, y, rgb] : {RgbCase{0.7006f, 0.2993f, {255, 0, 0}}, {0.3227f, 0.329f, {255, 251, 251}},
                           {0.1f, 0.1f, {0, 255, 255}}, {0.4f, 0.0f, {0, 0, 0}},
                           {1e30f, 1e-30f, {255, 0, 0}}, {std::nanf(""), 0.5f, {0, 0, 0}}})
    EXPECT_EQ((XyPoint{x, y}.to_rgb()), rgb) << x << "," << y;

  using api::Color;
  const HueColor point{XyPoint{0.7006f, 0.2993f}};
  struct ColourCase {
    std::optional<HueColor> color;
    std::optional<ColorTemperature> temperature;
    std::optional<Color> expected;
  };
  for (const auto& c : {ColourCase{point, ColorTemperature{366}, Color{Color::Kelvin{2732}}},
                        {point, ColorTemperature{}, Color{Color::Rgb{255, 0, 0}}},
                        {HueColor{}, std::nullopt, std::nullopt},
                        {std::nullopt, ColorTemperature{}, std::nullopt}}) {
    Light l;
    l.color = c.color;
    l.color_temperature = c.temperature;
    EXPECT_EQ(l.api_color(), c.expected);
    EXPECT_EQ(Color::from_hue(c.color, c.temperature), c.expected);
  }
}

TEST(HueConversionTest, GroupsExpandToTheirLightsOnce) {
  auto link = [](std::string rid, std::optional<ResourceKind> kind) { return ResourceLink{std::move(rid), kind}; };
  const DeviceLightMap map{{"A", {"L1", "L2"}}, {"B", {"L2"}}};
  Group room{"R", std::nullopt,
             {link("A", ResourceKind::Device), link("B", ResourceKind::Device), link("L3", ResourceKind::Light),
              link("C", ResourceKind::Device), link("X", ResourceKind::Room), link("Y", std::nullopt),
              link("L1", ResourceKind::Light)},
             {link("G0", ResourceKind::Light), link("G1", ResourceKind::GroupedLight), link("G2", ResourceKind::GroupedLight)}};
  room.expand_children(map);
  const std::vector<ResourceLink> expected{link("L1", ResourceKind::Light), link("L2", ResourceKind::Light),
                                           link("L3", ResourceKind::Light)};
  EXPECT_EQ(room.children, expected);
  EXPECT_EQ(room.grouped_light()->rid, "G1");
  EXPECT_FALSE(Group{}.grouped_light());

  auto lamp = [](std::string id, bool on, std::optional<float> percent) {
    Light l;
    l.id = std::move(id);
    l.on.on = on;
    if (percent) l.dimming = Dimming{*percent};
    return l;
  };
  Group g{"Z", std::nullopt, {link("L1", ResourceKind::Light), link("L2", ResourceKind::Light),
                              link("L3", ResourceKind::Light), link("L9", ResourceKind::Light)}, {}};
  const std::vector<Light> lights{lamp("L1", true, std::nullopt), lamp("L2", true, 50), lamp("L3", false, 100),
                                  lamp("L4", true, 10)};
  EXPECT_EQ(g.state(lights), (api::GroupState{"Z", true, 0.75f}));
  const std::vector<Light> off{lamp("L1", false, 30), lamp("L4", true, 10)};
  EXPECT_EQ(g.state(off), (api::GroupState{"Z", false, 0.0f}));
}

TEST(HueConversionTest, PaletteEntriesColoursFirstThenTemperatures) {
  LightAction coloured;
  coloured.color = HueColor{XyPoint{0.7006f, 0.2993f}};
  coloured.dimming = Dimming{20};
  LightAction pointless;
  pointless.color = HueColor{};
  pointless.dimming = Dimming{50};
  LightAction warm;
  warm.color_temperature = ColorTemperature{250};
  ScenePalette palette{{pointless, coloured}, {warm, LightAction{}}};
  const std::vector<api::PaletteEntry> expected{{api::Color{api::Color::Rgb{255, 0, 0}}, 0.2f},
                                                {api::Color{api::Color::Kelvin{4000}}, std::nullopt}};
  EXPECT_EQ(std::move(palette).entries(), expected);
}

std::string body_of(const api::SetLightStateRequest& request) {
  return json::to_compact(SetLightRequest::from(request).to_json());
}

api::SetLightStateRequest with_color(api::Color color) {
  api::SetLightStateRequest r;
  r.color = color;
  return r;
}

TEST(HueConversionTest, LightCommandBodies) {
  using api::Color;
  api::SetLightStateRequest off;
  off.on = false;
  EXPECT_EQ(body_of(off), R"({"on":{"on":false}})");
  EXPECT_EQ(body_of({}), "{}");
  struct Case {
    api::SetLightStateRequest request;
    std::string body;
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {{.brightness = 0.4f}, R"({"dimming":{"brightness":40.0}})"},
      {{.brightness_delta = -0.25f}, R"({"dimming_delta":{"action":"down","brightness_delta":25.0}})"},
      {{.brightness_delta = -0.0f}, R"({"dimming_delta":{"action":"up","brightness_delta":0.0}})"},
      {{.brightness_delta = 1.5f}, R"({"dimming_delta":{"action":"up","brightness_delta":100.0}})"},
      {{.transition = 2.5f}, R"({"dynamics":{"duration":2500}})"},
      {{.transition = 0.0001f}, R"({"dynamics":{"duration":0}})"},
      {{.transition = nan}, R"({"dynamics":{"duration":0}})"},
      {{.transition = -1.0f}, R"({"dynamics":{"duration":0}})"},
      {{.transition = 1e30f}, R"({"dynamics":{"duration":4294967295}})"},
      {{.transition = 4294967.0f}, R"({"dynamics":{"duration":4294967040}})"},
      {with_color(Color{Color::Kelvin{2700}}), R"({"color_temperature":{"mirek":370}})"},
      {with_color(Color{Color::Kelvin{4000}}), R"({"color_temperature":{"mirek":250}})"},
      {with_color(Color{Color::Kelvin{6500}}), R"({"color_temperature":{"mirek":153}})"},
      {with_color(Color{Color::Kelvin{2000}}), R"({"color_temperature":{"mirek":500}})"},
      {with_color(Color{Color::Kelvin{1000}}), R"({"color_temperature":{"mirek":500}})"},
      {with_color(Color{Color::Kelvin{9000}}), R"({"color_temperature":{"mirek":153}})"},
      {with_color(Color{Color::Rgb{0, 0, 0}}), R"({"color":{"xy":{"x":0.0,"y":0.0}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_of(c.request), c.body);

  api::SetLightStateRequest all{.on = true, .brightness = 0.5f, .brightness_delta = 0.1f,
                                .color = Color{Color::Kelvin{4000}}, .transition = 1.0f};
  EXPECT_EQ(body_of(all), R"({"on":{"on":true},"dimming":{"brightness":50.0},)"
                          R"("dimming_delta":{"action":"up","brightness_delta":10.0},)"
                          R"("color_temperature":{"mirek":250},"dynamics":{"duration":1000}})");
  SetLightRequest every = SetLightRequest::from(all);
  every.color = HueColor{XyPoint{0.5f, 0.25f}};
  auto keys = every.to_json();
  std::vector<std::string> order;
  for (auto it = keys.begin(); it != keys.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"on", "dimming", "dimming_delta", "color", "color_temperature", "dynamics"}));
}

TEST(HueConversionTest, ColoursBecomeXyPoints) {
  using api::Color;
  struct XyCase {
    Color color;
    float x, y;
  };
  for (const auto& c : {XyCase{Color{Color::Rgb{255, 0, 0}}, 0.7006f, 0.2993f},
                        {Color{Color::Rgb{255, 255, 255}}, 0.3227f, 0.3290f},
                        {Color{Color::Rgb{255, 128, 0}}, 0.6112f, 0.3750f},
                        {Color{Color::HueSaturation{0.0f, 1.0f}}, 0.7006f, 0.2993f},
                        {Color{Color::HueSaturation{1.0f, 1.0f}}, 0.7006f, 0.2993f},
                        {Color{Color::HueSaturation{0.5f, 0.0f}}, 0.3227f, 0.3290f}}) {
    auto point = SetLightRequest::from(with_color(c.color)).color->xy;
    ASSERT_TRUE(point);
    EXPECT_NEAR(point->x, c.x, 0.00005) << json::to_compact(*json::to_value(c.color));
    EXPECT_NEAR(point->y, c.y, 0.00005);
  }
  // Hue and saturation pass through 8-bit RGB at full value first.
  auto hs = SetLightRequest::from(with_color(Color{Color::HueSaturation{0.75f, 0.5f}})).color->xy;
  auto rgb = SetLightRequest::from(with_color(Color{Color::Rgb{191, 127, 255}})).color->xy;
  EXPECT_EQ(hs->x, rgb->x);
  EXPECT_EQ(hs->y, rgb->y);
  auto nan_hs = SetLightRequest::from(with_color(Color{Color::HueSaturation{std::nanf(""), std::nanf("")}})).color->xy;
  EXPECT_TRUE(nan_hs && std::isfinite(nan_hs->x) && std::isfinite(nan_hs->y));
}

TEST(HueConversionTest, SceneRecallBodies) {
  auto body = [](api::RecallSceneRequest r) { return json::to_compact(ActivateSceneRequest::from(r).to_json()); };
  EXPECT_EQ(body({}), R"({"recall":{"action":"active"}})");
  EXPECT_EQ(body({api::SceneRecallMode::DynamicPalette, 0.4f, 2.5f}),
            R"({"recall":{"action":"dynamic_palette","duration":2500,"dimming":{"brightness":40.0}}})");
  EXPECT_EQ(body({api::SceneRecallMode::Static, std::nullopt, 1e30f}),
            R"({"recall":{"action":"static","duration":4294967295}})");
  EXPECT_EQ(body({api::SceneRecallMode::Active, std::nullopt, std::nanf("")}),
            R"({"recall":{"action":"active","duration":0}})");
}

TEST(HueConversionTest, OperationsNameTheirTextAndKind) {
  EXPECT_EQ(display_text(HueOperation::SetLightState), "set light state");
  EXPECT_EQ(display_text(HueOperation::SetGroupAction), "set group action");
  EXPECT_EQ(display_text(HueOperation::RecallScene), "recall scene");
  EXPECT_EQ(resource_kind(HueOperation::SetLightState), ResourceKind::Light);
  EXPECT_EQ(resource_kind(HueOperation::SetGroupAction), ResourceKind::GroupedLight);
  EXPECT_EQ(resource_kind(HueOperation::RecallScene), ResourceKind::Scene);
}

}  // namespace
}  // namespace relay::plugins::hue
