// The Hue API's request bodies and colours (api/types), as callers send them.

#include <cmath>

#include <gtest/gtest.h>

#include "api/json.hpp"
#include "api/types.hpp"

namespace relay::api {
namespace {

using K = ValidationError::Kind;

// What the body extractor makes of a state body: the request, or its refusal's message.
std::expected<SetLightStateRequest, std::string> state_body(std::string_view text) {
  auto read = json::from_prefix<SetLightStateRequest>(text);
  if (!read) return std::unexpected(from_read_error(read.error()).message());
  return std::move(*read);
}

constexpr std::string_view kForms = "a colour is `{hue, saturation}`, `{red, green, blue}`, or `{kelvin}`";

TEST(HueRequestTest, StateBodiesAndTheirColours) {
  struct Case {
    std::string body;
    std::string refusal;  // "" when it reads
  };
  const std::string both = std::string(kForms) + "; this sets both ";
  const Case cases[] = {
      {R"({})", ""},
      {R"({"on":true,"brightness":1,"brightness_delta":null,"color":null,"transition":0})", ""},
      {R"({"colour":{}})",
       "unknown field `colour`, expected one of `on`, `brightness`, `brightness_delta`, `color`, `transition` at line 1 "
       "column 9"},
      {R"({"Brightness":1})",
       "unknown field `Brightness`, expected one of `on`, `brightness`, `brightness_delta`, `color`, `transition` at "
       "line 1 column 13"},
      {R"({"on":true,"on":false})", "duplicate field `on` at line 1 column 15"},
      {R"({"on":"yes"})", "on: invalid type: string \"yes\", expected a boolean at line 1 column 11"},
      {R"(true)", "invalid type: boolean `true`, expected struct SetLightStateRequest at line 1 column 4"},
      {R"({"color":{}})", "color: " + std::string(kForms) + " at line 1 column 11"},
      {R"({"color":{"hue":0.5}})", "color: a hue/saturation colour is missing `saturation` at line 1 column 20"},
      {R"({"color":{"saturation":0.5}})", "color: a hue/saturation colour is missing `hue` at line 1 column 27"},
      {R"({"color":{"red":1}})", "color: a red/green/blue colour is missing `green`, `blue` at line 1 column 18"},
      {R"({"color":{"green":1,"blue":2}})", "color: a red/green/blue colour is missing `red` at line 1 column 29"},
      {R"({"color":{"hue":0,"saturation":0,"kelvin":3000}})",
       "color: " + both + "hue/saturation and kelvin at line 1 column 47"},
      {R"({"color":{"hue":0,"red":1,"kelvin":3000}})",
       "color: " + both + "hue/saturation and red/green/blue and kelvin at line 1 column 40"},
      {R"({"color":{"red":1,"green":2,"blue":3,"kelvin":3000}})",
       "color: " + both + "red/green/blue and kelvin at line 1 column 51"},
      {R"({"color":{"hue":0,"green":2}})", "color: " + both + "hue/saturation and red/green/blue at line 1 column 28"},
      {R"({"color":{"hue":0,"saturation":1,"red":null}})", ""},
      {R"({"color":{"red":256,"green":0,"blue":0}})", "color.red: invalid value: integer `256`, expected u8 at line 1 column 19"},
      {R"({"color":{"red":1.5,"green":0,"blue":0}})",
       "color.red: invalid type: floating point `1.5`, expected u8 at line 1 column 19"},
      {R"({"color":{"kelvin":70000}})", "color.kelvin: invalid value: integer `70000`, expected u16 at line 1 column 24"},
      {R"({"color":{"white":1}})",
       "color: unknown field `white`, expected one of `hue`, `saturation`, `red`, `green`, `blue`, `kelvin` at line 1 "
       "column 17"},
      {R"({"color":"red"})", "color: invalid type: string \"red\", expected struct ColorFields at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto read = state_body(c.body);
    if (c.refusal.empty()) {
      EXPECT_TRUE(read) << c.body << ": " << read.error();
    } else {
      EXPECT_EQ(read ? std::string("read") : read.error(), c.refusal) << c.body;
    }
  }
  auto hs = state_body(R"({"color":{"hue":0.5,"saturation":1,"red":null}})");
  EXPECT_EQ(hs->color, (Color{Color::HueSaturation{0.5f, 1.0f}}));
  EXPECT_EQ(state_body(R"({"brightness":1})")->brightness, 1.0f);
}

TEST(HueRequestTest, ValidationReportsTheFirstFailure) {
  const float nan = std::nanf("");
  const float inf = INFINITY;
  struct Case {
    SetLightStateRequest request;
    std::optional<K> failure;
  };
  auto colour = [](Color c) { return SetLightStateRequest{.color = c}; };
  const Case cases[] = {
      {{}, K::EmptyRequest},
      {{.transition = 1.0f}, std::nullopt},  // a transition alone is a request
      {{.brightness = 0.0f}, std::nullopt},
      {{.brightness = 1.0f}, std::nullopt},
      {{.brightness = 1.0001f}, K::BrightnessOutOfRange},
      {{.brightness = -0.1f}, K::BrightnessOutOfRange},
      {{.brightness = nan}, K::BrightnessOutOfRange},
      {{.brightness = inf}, K::BrightnessOutOfRange},
      {{.brightness = 2.0f, .brightness_delta = 0.5f}, K::CompetingBrightness},
      {{.brightness_delta = -1.0f}, std::nullopt},
      {{.brightness_delta = 1.0f}, std::nullopt},
      {{.brightness_delta = 0.0f}, K::BrightnessDeltaOutOfRange},
      {{.brightness_delta = -0.0f}, K::BrightnessDeltaOutOfRange},
      {{.brightness_delta = -1.5f}, K::BrightnessDeltaOutOfRange},
      {{.brightness_delta = nan}, K::BrightnessDeltaOutOfRange},
      {colour(Color{Color::HueSaturation{1.0f, 0.0f}}), std::nullopt},
      {colour(Color{Color::HueSaturation{-0.1f, 2.0f}}), K::HueOutOfRange},
      {colour(Color{Color::HueSaturation{0.5f, 1.1f}}), K::SaturationOutOfRange},
      {colour(Color{Color::HueSaturation{nan, 0.5f}}), K::HueOutOfRange},
      {colour(Color{Color::HueSaturation{0.5f, nan}}), K::SaturationOutOfRange},
      {colour(Color{Color::Kelvin{1999}}), K::TemperatureOutOfRange},
      {colour(Color{Color::Kelvin{6501}}), K::TemperatureOutOfRange},
      {colour(Color{Color::Kelvin{2000}}), std::nullopt},
      {colour(Color{Color::Kelvin{6500}}), std::nullopt},
      {colour(Color{Color::Rgb{0, 0, 0}}), std::nullopt},
      {{.on = true, .transition = -0.5f}, K::NegativeTransition},
      {{.on = true, .transition = -0.0f}, std::nullopt},
      {{.on = true, .transition = 0.0f}, std::nullopt},
      {{.brightness = 1.5f, .transition = -1.0f}, K::BrightnessOutOfRange},
  };
  for (const auto& c : cases) {
    auto outcome = c.request.validate();
    if (!c.failure) {
      EXPECT_TRUE(outcome) << outcome.error().debug();
    } else {
      ASSERT_FALSE(outcome) << static_cast<int>(*c.failure);
      EXPECT_EQ(outcome.error().kind(), *c.failure) << outcome.error().debug();
    }
  }
  struct Message {
    K kind;
    std::string_view text, debug;
  };
  for (auto [kind, text, debug] :
       {Message{K::BrightnessOutOfRange, "brightness must be between 0.0 and 1.0", "BrightnessOutOfRange"},
        {K::BrightnessDeltaOutOfRange, "brightness delta must be between -1.0 and 1.0, and cannot be zero",
         "BrightnessDeltaOutOfRange"},
        {K::CompetingBrightness, "brightness and brightness_delta cannot both be set", "CompetingBrightness"},
        {K::EmptyRequest, "a state request must set at least one of on, brightness, brightness_delta, color",
         "EmptyRequest"},
        {K::HueOutOfRange, "hue must be between 0.0 and 1.0", "HueOutOfRange"},
        {K::SaturationOutOfRange, "saturation must be between 0.0 and 1.0", "SaturationOutOfRange"},
        {K::TemperatureOutOfRange, "temperature must be between 2000 and 6500 Kelvin", "TemperatureOutOfRange"},
        {K::NegativeTransition, "transition time cannot be negative", "NegativeTransition"}}) {
    EXPECT_EQ(ValidationError(kind).message(), text);
    EXPECT_EQ(ValidationError(kind).debug(), debug);
  }
}

TEST(HueRequestTest, RecallBodies) {
  struct Case {
    std::string body;
    std::optional<RecallSceneRequest> request;
    std::string refusal;
  };
  const RecallSceneRequest active{};
  const Case cases[] = {
      {"", active, ""},
      {" \r\n\t", active, ""},
      {"\f", active, ""},
      {"{}", active, ""},
      {R"({"mode":"static"})", RecallSceneRequest{SceneRecallMode::Static}, ""},
      {R"({"mode":"dynamic_palette","brightness":0.5,"transition":null})",
       RecallSceneRequest{SceneRecallMode::DynamicPalette, 0.5f}, ""},
      {R"({"mode":"Static"})", std::nullopt,
       "unknown variant `Static`, expected one of `active`, `dynamic_palette`, `static` at line 1 column 17"},
      {R"({"mode":null})", std::nullopt, "expected value at line 1 column 9"},
      {R"({"speed":1})", std::nullopt,
       "unknown field `speed`, expected one of `mode`, `brightness`, `transition` at line 1 column 8"},
      {R"({"brightness":1,"brightness":1})", std::nullopt, "duplicate field `brightness` at line 1 column 28"},
      {R"({} {})", std::nullopt, "trailing characters at line 1 column 4"},
      {"\f{}", std::nullopt, "expected value at line 1 column 1"},
      {"\v", std::nullopt, "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto read = RecallSceneRequest::from_body(c.body);
    if (c.request) {
      ASSERT_TRUE(read) << c.body << ": " << read.error().message();
      EXPECT_EQ(read->mode, c.request->mode) << c.body;
      EXPECT_EQ(read->brightness, c.request->brightness) << c.body;
      EXPECT_EQ(read->transition, c.request->transition) << c.body;
    } else {
      ASSERT_FALSE(read) << c.body;
      EXPECT_EQ(read.error().message(), c.refusal) << c.body;
    }
  }
  auto failure = [](RecallSceneRequest r) {
    auto v = r.validate();
    return v ? std::string("valid") : std::string(v.error().debug());
  };
  EXPECT_EQ(failure({SceneRecallMode::Active, 1.5f}), "BrightnessOutOfRange");
  EXPECT_EQ(failure({SceneRecallMode::Active, std::nanf("")}), "BrightnessOutOfRange");
  EXPECT_EQ(failure({SceneRecallMode::Active, std::nullopt, -1.0f}), "NegativeTransition");
  EXPECT_EQ(failure({SceneRecallMode::Active, 1.5f, -1.0f}), "BrightnessOutOfRange");
  EXPECT_EQ(failure({SceneRecallMode::Static, 1.0f, 0.0f}), "valid");
}

TEST(HueRequestTest, ColoursPaletteEntriesAndGroupStatesAreWritten) {
  auto text = [](const auto& v) { return json::to_compact(*json::to_value(v)); };
  EXPECT_EQ(text(Color{Color::HueSaturation{0.5f, 1.0f}}), R"({"hue":0.5,"saturation":1.0})");
  EXPECT_EQ(text(Color{Color::Rgb{255, 128, 0}}), R"({"red":255,"green":128,"blue":0})");
  EXPECT_EQ(text(Color{Color::Kelvin{2732}}), R"({"kelvin":2732})");
  EXPECT_EQ(text(PaletteEntry{Color{Color::Kelvin{4000}}, std::nullopt}), R"({"color":{"kelvin":4000},"brightness":null})");
  EXPECT_EQ(text(PaletteEntry{Color{Color::Rgb{1, 2, 3}}, 0.35f}),
            R"({"color":{"red":1,"green":2,"blue":3},"brightness":0.35})");
  EXPECT_EQ(text(GroupState{"R1", true, 0.75f}), R"({"id":"R1","on":true,"brightness":0.75})");
  EXPECT_EQ(text(SceneActive::DynamicPalette), R"("dynamic_palette")");
  EXPECT_EQ(text(SceneActive::Unknown), R"("unknown")");
}

}  // namespace
}  // namespace relay::api
