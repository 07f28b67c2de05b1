// `hue lights`, `hue light` and `hue all` against the fake bridge's three
// lights (Desk on at 50 % with an xy colour, Shelf off at 100 % at 366 mirek,
// Plug off without dimming or colour): what is printed, and every request the
// bridge received with its body.
#include <fmt/format.h>

#include "cli/hue/hue_cli.hpp"
#include "plugins/hue/types.hpp"

namespace relay::testing {
namespace {

using Json = nlohmann::ordered_json;

// The colour the bridge's xy point of the Desk light shows as.
Json desk_colour() {
  const auto rgb = plugins::hue::XyPoint{0.7006f, 0.2993f}.to_rgb();
  return Json{{"red", rgb.red}, {"green", rgb.green}, {"blue", rgb.blue}};
}

class HueLightsTest : public HueCliTest {
 protected:
  void SetUp() override {
    HueCliTest::SetUp();
    store(record());
  }
};

TEST_F(HueLightsTest, ListsEveryLightInTheBridgesOrderInBothForms) {
  auto human = hue({"lights"});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "L1  on    50%  Desk\nL2  off  100%  Shelf\nL3  off  100%  Plug\n");

  auto json_run = hue({"lights", "--format", "json"});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  EXPECT_TRUE(json_run.out.starts_with("[\n  {\n    \"id\": \"L1\",\n    \"name\": \"Desk\",\n")) << json_run.out;
  EXPECT_EQ(Json::parse(json_run.out),
            (Json::array({
                Json{{"id", "L1"}, {"name", "Desk"}, {"on", true}, {"brightness", 0.5}, {"reachable", true},
                     {"color", desk_colour()}},
                Json{{"id", "L2"}, {"name", "Shelf"}, {"on", false}, {"brightness", 1.0}, {"reachable", true},
                     {"color", {{"kelvin", 2732}}}},
                Json{{"id", "L3"}, {"name", "Plug"}, {"on", false}, {"brightness", 1.0}, {"reachable", true},
                     {"color", nullptr}},
            })));
  EXPECT_EQ(main().requests().size(), 2u);
  // The store is only read: the contact time stays as it was.
  EXPECT_EQ(stored()->last_connected_at, std::nullopt);
}

TEST_F(HueLightsTest, ABridgeWithoutLightsSaysSo) {
  main().script({{"GET /clip/v2/resource/light", {{"body", R"({"errors":[],"data":[]})"}}}});
  auto human = hue({"lights"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "No lights on the bridge.\n");
  auto json_run = hue({"lights", "--format", "json"});
  EXPECT_EQ(json_run.status, 0) << json_run.err;
  EXPECT_EQ(json_run.out, "[]\n");
  auto all = hue({"all", "on"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "Switched 0 light(s) on.\n");
}

TEST_F(HueLightsTest, AnUnreadableListIsTheErrorAndNothingIsPrinted) {
  main().script({{"GET /clip/v2/resource/light", {{"status", 500}, {"body", "down"}}}});
  auto r = hue({"lights"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Hue bridge returned HTTP 500 Internal Server Error for light: down\n");
}

struct LightCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> requests;
  std::string out;  // "" for a refusal
  std::string err;
};

TEST_F(HueLightsTest, ShowingAndChangingOneLight) {
  const std::string shelf_dimmed =
      "L2  Shelf\n  On:         {}\n  Brightness: 50%\n  Colour:     {{\"kelvin\":2732}}\n";
  const std::vector<LightCase> cases = {
      {"a change without on or off keeps the light's on state",
       {"L2", "--brightness", "0.5"},
       {"GET /clip/v2/resource/light/L2",
        R"(PUT /clip/v2/resource/light/L2 {"on":{"on":false},"dimming":{"brightness":50.0}})",
        "GET /clip/v2/resource/light/L2"},
       fmt::format(fmt::runtime(shelf_dimmed), "false"), ""},
      {"--on needs no first read",
       {"L2", "--on", "--brightness", "0.5"},
       {R"(PUT /clip/v2/resource/light/L2 {"on":{"on":true},"dimming":{"brightness":50.0}})",
        "GET /clip/v2/resource/light/L2"},
       fmt::format(fmt::runtime(shelf_dimmed), "true"), ""},
      {"a transition alone is no change",
       {"L1", "--transition", "2"},
       {"GET /clip/v2/resource/light/L1"},
       fmt::format("L1  Desk\n  On:         true\n  Brightness: 50%\n  Colour:     {}\n", desk_colour().dump()), ""},
      {"a light without colour data",
       {"L3"},
       {"GET /clip/v2/resource/light/L3"},
       "L3  Plug\n  On:         false\n  Brightness: 100%\n  Colour:     {\"hue\":0.0,\"saturation\":0.0}\n", ""},
      {"a colour temperature is sent in mirek, a transition in milliseconds",
       {"L2", "--off", "--kelvin", "4000", "--transition", "1.5"},
       {R"(PUT /clip/v2/resource/light/L2 {"on":{"on":false},"color_temperature":{"mirek":250},"dynamics":{"duration":1500}})",
        "GET /clip/v2/resource/light/L2"},
       "L2  Shelf\n  On:         false\n  Brightness: 100%\n  Colour:     {\"kelvin\":2732}\n", ""},
      {"a transition that is no number saturates",
       {"L3", "--on", "--transition", "nan"},
       {R"(PUT /clip/v2/resource/light/L3 {"on":{"on":true},"dynamics":{"duration":0}})",
        "GET /clip/v2/resource/light/L3"},
       "L3  Plug\n  On:         true\n  Brightness: 100%\n  Colour:     {\"hue\":0.0,\"saturation\":0.0}\n", ""},
      {"an unknown light is refused by its first read",
       {"L9", "--brightness", "0.2"}, {"GET /clip/v2/resource/light/L9"}, "", "Error: Hue light L9 not found\n"},
      {"a refused change prints nothing",
       {"L1", "--off"}, {R"(PUT /clip/v2/resource/light/L1 {"on":{"on":false}})"}, "",
       "Error: Hue bridge rejected set light state: HTTP 429 Too Many Requests: slow down\n"},
      {"brightness out of range", {"L1", "--brightness", "1.5"}, {}, "",
       "Error: brightness must be between 0.0 and 1.0\n"},
      {"brightness that is no number", {"L1", "--brightness", "nan"}, {}, "",
       "Error: brightness must be between 0.0 and 1.0\n"},
      {"brightness is checked before the temperature", {"L1", "--brightness", "-0.1", "--kelvin", "9000"}, {}, "",
       "Error: brightness must be between 0.0 and 1.0\n"},
      {"temperature out of range", {"L1", "--kelvin", "9000"}, {}, "",
       "Error: temperature must be between 2000 and 6500 Kelvin\n"},
      {"a negative transition with a change", {"L1", "--on", "--transition", "-1"}, {}, "",
       "Error: transition time cannot be negative\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    main().script({{"PUT /clip/v2/resource/light/L1", {{"status", 429}, {"body", "slow down"}}}});
    std::vector<std::string> args{"light"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = hue(args);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(exchanges(main()), c.requests);
  }
}

TEST_F(HueLightsTest, ValidationComesBeforeTheStoredBridgeIsNeeded) {
  RelayHome fresh;
  auto r = run_relay({"hue", "light", "L1", "--brightness", "1.5"}, fresh.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: brightness must be between 0.0 and 1.0\n");
  auto shown = run_relay({"hue", "light", "L1", "--brightness", "1"}, fresh.env());
  EXPECT_EQ(shown.err, "Error: No Hue bridge is paired. Run `quorvane-relay hue pair` first.\n");
}

TEST_F(HueLightsTest, SwitchingEveryLightReportsTheOnesThatRefused) {
  main().script({{"PUT /clip/v2/resource/light/L2", {{"status", 503}, {"body", "busy"}}}});
  auto r = hue({"all", "off"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Switched 2 light(s) off.\n"
            "  ! Shelf: Hue bridge rejected set light state: HTTP 503 Service Unavailable: busy\n");
  EXPECT_EQ(r.err, "Error: 1 light(s) did not accept the command.\n");
  EXPECT_EQ(exchanges(main()), (std::vector<std::string>{
                                   "GET /clip/v2/resource/light",
                                   R"(PUT /clip/v2/resource/light/L1 {"on":{"on":false}})",
                                   R"(PUT /clip/v2/resource/light/L2 {"on":{"on":false}})",
                                   R"(PUT /clip/v2/resource/light/L3 {"on":{"on":false}})",
                               }));
  main().script(nlohmann::json::object());
  auto on = hue({"all", "on"});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "Switched 3 light(s) on.\n");
}

}  // namespace
}  // namespace relay::testing
