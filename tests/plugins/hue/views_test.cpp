// The Hue API's views and bodies as the routes and the `hue` command write them.
#include <gtest/gtest.h>

#include "api/types.hpp"
#include "plugins/hue/types.hpp"

namespace relay::api {
namespace {

template <class T>
T bridge_record(std::string_view text) {
  auto read = json::from_text<T>(text);
  if (!read) throw std::runtime_error(read.error().message());
  return std::move(*read);
}

TEST(HueViewTest, LightsShowFractionsAndViewColours) {
  struct Case {
    const char* light;
    const char* info;
    const char* state;
  };
  const Case cases[] = {
      {R"({"id":"L3","metadata":{"name":"Plug"},"on":{"on":false}})",
       R"({"id":"L3","name":"Plug","on":false,"brightness":1.0,"reachable":true,"color":null})",
       R"({"on":false,"brightness":1.0,"color":{"hue":0.0,"saturation":0.0}})"},
      {R"({"id":"L1","metadata":{"name":"Desk"},"on":{"on":true},"dimming":{"brightness":35.5},
          "color":{"xy":{"x":0.7006,"y":0.2993}}})",
       R"({"id":"L1","name":"Desk","on":true,"brightness":0.355,"reachable":true,"color":{"red":255,"green":0,"blue":0}})",
       R"({"on":true,"brightness":0.355,"color":{"red":255,"green":0,"blue":0}})"},
      // A mirek wins over a colour point.
      {R"({"id":"L2","metadata":{"name":"a"},"on":{"on":true},"dimming":{"brightness":150},
          "color":{"xy":{"x":0.7006,"y":0.2993}},"color_temperature":{"mirek":366}})",
       R"({"id":"L2","name":"a","on":true,"brightness":1.0,"reachable":true,"color":{"kelvin":2732}})",
       R"({"on":true,"brightness":1.0,"color":{"kelvin":2732}})"},
      {R"({"id":"L4","metadata":{"name":"b"},"on":{"on":false},"dimming":{"brightness":-3},
          "color_temperature":{"mirek":100}})",
       R"({"id":"L4","name":"b","on":false,"brightness":0.0,"reachable":true,"color":{"kelvin":6535}})",
       R"({"on":false,"brightness":0.0,"color":{"kelvin":6535}})"},
      {R"({"id":"L5","metadata":{"name":"c"},"on":{"on":true},"color_temperature":{"mirek":600}})",
       R"({"id":"L5","name":"c","on":true,"brightness":1.0,"reachable":true,"color":{"kelvin":2000}})",
       R"({"on":true,"brightness":1.0,"color":{"kelvin":2000}})"},
      // A colour temperature without a mirek leaves the colour point.
      {R"({"id":"L6","metadata":{"name":"d"},"on":{"on":true},"color_temperature":{"mirek":null},
          "color":{"xy":{"x":0.7006,"y":0.2993}}})",
       R"({"id":"L6","name":"d","on":true,"brightness":1.0,"reachable":true,"color":{"red":255,"green":0,"blue":0}})",
       R"({"on":true,"brightness":1.0,"color":{"red":255,"green":0,"blue":0}})"},
  };
  for (const auto& c : cases) {
    const auto light = bridge_record<plugins::hue::Light>(c.light);
    EXPECT_EQ(json::to_compact(LightInfo::from(light).to_json()), c.info) << c.light;
    EXPECT_EQ(json::to_compact(LightState::from(light).to_json()), c.state) << c.light;
  }
  EXPECT_EQ(json::to_compact(LightStateResponse{true, std::nullopt}.to_json()), R"({"success":true})");
  EXPECT_EQ(json::to_compact(LightStateResponse{true, LightState{}}.to_json()),
            R"({"success":true,"state":{"on":false,"brightness":1.0,"color":{"hue":0.0,"saturation":0.0}}})");
}

TEST(HueViewTest, GroupsListTheirLightChildrenOnly) {
  auto room = bridge_record<plugins::hue::Group>(R"({"id":"R9"})");
  EXPECT_EQ(json::to_compact(GroupInfo::from(room).to_json()), R"({"id":"R9","name":"","lights":[]})");
  auto zone = bridge_record<plugins::hue::Group>(
      R"({"id":"Z1","metadata":{"name":"Reading"},"children":[{"rid":"L2","rtype":"light"},{"rid":"D1","rtype":"device"},
          {"rid":"X"},{"rid":"L1","rtype":"light"}]})");
  EXPECT_EQ(json::to_compact(GroupInfo::from(zone).to_json()), R"({"id":"Z1","name":"Reading","lights":["L2","L1"]})");
  EXPECT_EQ(json::to_compact(GroupStateResponse{true, GroupState{"Z1", true, 0.35f}}.to_json()),
            R"({"success":true,"state":{"id":"Z1","on":true,"brightness":0.35}})");
}

TEST(HueViewTest, ScenesWriteTheirSummaryActionsAndPalette) {
  struct Case {
    const char* scene;
    const char* info;
  };
  const Case cases[] = {
      {R"({"id":"S2","metadata":{"name":"Bare"}})",
       R"({"id":"S2","name":"Bare","active":"inactive","last_recall":null,"speed":0.0,"auto_dynamic":false})"},
      {R"({"id":"S1","metadata":{"name":"Evening","image":{"rid":"IMG1"}},"group":{"rid":"R1","rtype":"room"},
          "speed":0.5,"auto_dynamic":true,"status":{"active":"dynamic_palette","last_recall":"2025-03-01T18:04:05.120+01:00"}})",
       R"({"id":"S1","name":"Evening","group_id":"R1","active":"dynamic_palette","last_recall":"2025-03-01T17:04:05.120Z",)"
       R"("speed":0.5,"auto_dynamic":true,"image_id":"IMG1"})"},
      {R"({"id":"S3","metadata":{"name":"Odd"},"status":{"active":"fading","last_recall":"2025-03-01T18:04:05Z"}})",
       R"({"id":"S3","name":"Odd","active":"unknown","last_recall":"2025-03-01T18:04:05Z","speed":0.0,"auto_dynamic":false})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::to_compact(SceneInfo::from(bridge_record<plugins::hue::Scene>(c.scene)).to_json()), c.info)
        << c.scene;

  auto scene = bridge_record<plugins::hue::Scene>(R"({"id":"S4","metadata":{"name":"Mixed"},
      "actions":[{"target":{"rid":"L1","rtype":"light"},"action":{"on":{"on":true},"dimming":{"brightness":40},
                   "color_temperature":{"mirek":366}}},
                 {"target":{"rid":"L2","rtype":"light"},"action":{}},
                 {"target":{"rid":"L3","rtype":"light"},"action":{"on":{"on":false},"color":{"xy":{"x":0.7006,"y":0.2993}}}}],
      "palette":{"color":[{"color":{"xy":{"x":0.7006,"y":0.2993}},"dimming":{"brightness":20}},{"dimming":{"brightness":50}}],
                 "color_temperature":[{"color_temperature":{"mirek":250}}]}})");
  EXPECT_EQ(json::to_compact(SceneDetailResponse{true, SceneDetail::from(std::move(scene))}.to_json()),
            R"({"success":true,"scene":{"id":"S4","name":"Mixed","active":"inactive","last_recall":null,"speed":0.0,)"
            R"("auto_dynamic":false,"actions":[)"
            R"({"light_id":"L1","on":true,"brightness":0.4,"color":{"kelvin":2732}},)"
            R"({"light_id":"L2","on":false,"brightness":null,"color":null},)"
            R"({"light_id":"L3","on":false,"brightness":null,"color":{"red":255,"green":0,"blue":0}}],)"
            R"("palette":[{"color":{"red":255,"green":0,"blue":0},"brightness":0.2},)"
            R"({"color":{"kelvin":4000},"brightness":null}]}})");
}

TEST(HueViewTest, ListsAreCompactOnTheWireAndIndentedForTheCommand) {
  EXPECT_EQ(json::to_compact(ListLightsResponse{}.to_json()), R"({"lights":[]})");
  EXPECT_EQ(json::to_compact(ListGroupsResponse{}.to_json()), R"({"groups":[]})");
  EXPECT_EQ(json::to_compact(ListScenesResponse{}.to_json()), R"({"scenes":[]})");
  EXPECT_EQ(json::to_pretty(to_json(std::vector<LightInfo>{})), "[]");

  const std::vector<LightInfo> lights{{"L1", "Desk", true, 0.5f, true, Color{Color::Kelvin{2732}}},
                                      {"L3", "Plug", false, 1.0f, true, std::nullopt}};
  EXPECT_EQ(json::to_compact(ListLightsResponse{lights}.to_json()),
            R"({"lights":[{"id":"L1","name":"Desk","on":true,"brightness":0.5,"reachable":true,"color":{"kelvin":2732}},)"
            R"({"id":"L3","name":"Plug","on":false,"brightness":1.0,"reachable":true,"color":null}]})");
  EXPECT_EQ(json::to_pretty(to_json(lights)),
            "[\n"
            "  {\n"
            "    \"id\": \"L1\",\n"
            "    \"name\": \"Desk\",\n"
            "    \"on\": true,\n"
            "    \"brightness\": 0.5,\n"
            "    \"reachable\": true,\n"
            "    \"color\": {\n"
            "      \"kelvin\": 2732\n"
            "    }\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"L3\",\n"
            "    \"name\": \"Plug\",\n"
            "    \"on\": false,\n"
            "    \"brightness\": 1.0,\n"
            "    \"reachable\": true,\n"
            "    \"color\": null\n"
            "  }\n"
            "]");
}

TEST(HuePairBodyTest, EmptyBodiesDiscoverAndOthersAreStrictObjects) {
  struct Case {
    std::string body;
    std::string outcome;  // the address, "discover", or the reader's message
  };
  const Case cases[] = {
      {"", "discover"},
      {" \t\r\n\f", "discover"},
      {"{}", "discover"},
      {R"({"ip_address":null})", "discover"},
      {R"({"ip_address":"192.168.1.20"})", "192.168.1.20"},
      {R"( {"ip_address":"FE80::0:1"} )", "fe80::1"},
      {"\v", "expected value at line 1 column 1"},
      {R"({"ip_address":"bridge.local"})", "invalid IP address syntax at line 1 column 28"},
      {R"({"ip_address":"[fe80::1]"})", "invalid IP address syntax at line 1 column 25"},
      {R"({"ip_address":"192.168.1.2:80"})", "invalid IP address syntax at line 1 column 30"},
      {R"({"ip":"192.168.1.20"})", "unknown field `ip`, expected `ip_address` at line 1 column 5"},
      {R"({"ip_address":null,"ip_address":null})", "duplicate field `ip_address` at line 1 column 31"},
      {R"("192.168.1.20")", "invalid type: string \"192.168.1.20\", expected struct PairRelayRequest at line 1 column 14"},
      {R"({"ip_address":"192.168.1.20"} x)", "trailing characters at line 1 column 31"},
  };
  for (const auto& c : cases) {
    auto read = PairRelayRequest::from_body(c.body);
    const std::string outcome = !read ? read.error().message()
                                : read->ip_address ? read->ip_address->to_string()
                                                   : "discover";
    EXPECT_EQ(outcome, c.outcome) << c.body;
  }
}

TEST(HuePairBodyTest, PairAndStatusBodiesLeaveOutWhatTheyLack) {
  EXPECT_EQ(json::to_compact(PairResponse::paired("ECB5FAFFFE0A1B2C").to_json()),
            R"({"success":true,"bridge_id":"ECB5FAFFFE0A1B2C","message":"Successfully paired with Hue Bridge"})");
  EXPECT_EQ(json::to_compact(PairResponse::paired(std::nullopt).to_json()),
            R"({"success":true,"message":"Successfully paired with Hue Bridge"})");
  EXPECT_EQ(json::to_compact(PairResponse::failure("no").to_json()), R"({"success":false,"error":"no"})");

  EXPECT_EQ(json::to_compact(RelayStatus::not_configured().to_json()),
            R"({"configured":false,"connected":false,"error":"No Hue Bridge configured"})");
  EXPECT_EQ(json::to_compact(RelayStatus::disconnected("fe80::1", "Connection failed: x").to_json()),
            R"({"configured":true,"connected":false,"ip_address":"fe80::1","error":"Connection failed: x"})");
  EXPECT_EQ(json::to_compact(RelayStatus::connected_to("192.168.1.2", "abc", "Hue Bridge").to_json()),
            R"({"configured":true,"connected":true,"ip_address":"192.168.1.2","bridge_id":"abc","bridge_name":"Hue Bridge"})");
}

}  // namespace
}  // namespace relay::api
