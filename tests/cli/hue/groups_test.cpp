// `hue groups`, `hue group`, `hue scenes` and `hue scene` against the fake
// bridge: rooms Living (R1, grouped light G1; lights L1, L2, L3 through its
// devices) and Hall (R2, no grouped light, no lights), zone Reading (Z1,
// grouped light G3; L1 and L3).
#include <fmt/format.h>

#include "cli/hue/hue_cli.hpp"

namespace relay::testing {
namespace {

using Json = nlohmann::ordered_json;

class HueGroupsTest : public HueCliTest {
 protected:
  void SetUp() override {
    HueCliTest::SetUp();
    store(record());
  }
  // The bridge's scene list answered with `scenes`.
  void scenes(const Json& scenes) const {
    main().script({{"GET /clip/v2/resource/scene", {{"body", Json{{"errors", Json::array()}, {"data", scenes}}.dump()}}}});
  }
};

TEST_F(HueGroupsTest, ListsRoomsThenZonesWithTheirLights) {
  auto human = hue({"groups"});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "R1   3 light(s)  Living\nR2   0 light(s)  Hall\nZ1   2 light(s)  Reading\n");
  auto json_run = hue({"groups", "--format", "json"});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  EXPECT_EQ(json_run.out, R"([
  {
    "id": "R1",
    "name": "Living",
    "lights": [
      "L1",
      "L2",
      "L3"
    ]
  },
  {
    "id": "R2",
    "name": "Hall",
    "lights": []
  },
  {
    "id": "Z1",
    "name": "Reading",
    "lights": [
      "L1",
      "L3"
    ]
  }
]
)");
}

TEST_F(HueGroupsTest, CountsAlignUpToTwoDigitsAndEmptyBridgesSaySo) {
  Json lights = Json::array();
  for (int i = 1; i <= 12; ++i) lights.push_back({{"rid", fmt::format("L{}", i)}, {"rtype", "light"}});
  main().script({{"GET /clip/v2/resource/room", {{"body", Json{{"errors", Json::array()},
                                                               {"data", {{{"id", "R9"}, {"children", lights}}}}}
                                                              .dump()}}},
                 {"GET /clip/v2/resource/zone", {{"body", R"({"errors":[],"data":[]})"}}}});
  auto r = hue({"groups"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "R9  12 light(s)  \n");  // no metadata: an empty name
  auto json_run = hue({"groups", "--format", "json"});
  EXPECT_NE(json_run.out.find("\"name\": \"\","), std::string::npos) << json_run.out;

  main().script({{"GET /clip/v2/resource/room", {{"body", R"({"errors":[],"data":[]})"}}},
                 {"GET /clip/v2/resource/zone", {{"body", R"({"errors":[],"data":[]})"}}}});
  EXPECT_EQ(hue({"groups"}).out, "No rooms or zones on the bridge.\n");
  EXPECT_EQ(hue({"groups", "--format", "json"}).out, "[]\n");
}

struct GroupCase {
  std::string name;
  std::vector<std::string> args;
  std::string sent;  // the change the bridge received, or "" for none
  std::string out;
  std::string err;
};

TEST_F(HueGroupsTest, SwitchingARoomOrZoneReportsItsStateReadAfterwards) {
  const std::vector<GroupCase> cases = {
      {"a room by its id", {"R1", "on"}, R"(PUT /clip/v2/resource/grouped_light/G1 {"on":{"on":true}})",
       "Group R1 is on at 83%.\n", ""},  // L1 at 50 %, L2 at 100 %, L3 without dimming
      {"a zone by its grouped light", {"G3", "off"}, R"(PUT /clip/v2/resource/grouped_light/G3 {"on":{"on":false}})",
       "Group G3 is off at 0%.\n", ""},
      {"an id of no group names a room", {"Z7", "on"}, "", "", "Error: Hue room Z7 not found\n"},
      {"a group without a grouped light", {"R2", "on"}, "", "", "Error: Hue grouped_light R2 not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::vector<std::string> args{"group"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = hue(args);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> puts;
    for (const auto& e : exchanges(main()))
      if (e.starts_with("PUT")) puts.push_back(e);
    EXPECT_EQ(puts, c.sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sent});
  }
}

TEST_F(HueGroupsTest, ScenesAreListedUnderTheirGroupsNameSortedByLabelAndName) {
  auto scene = [](std::string id, std::string name, std::optional<std::string> group, std::string active,
                  std::optional<std::string> recalled = std::nullopt) {
    Json s{{"id", id}, {"metadata", {{"name", name}}}, {"speed", 0.25}, {"auto_dynamic", false},
           {"status", {{"active", active}}}};
    if (group) s["group"] = {{"rid", *group}, {"rtype", "room"}};
    if (recalled) s["status"]["last_recall"] = *recalled;
    return s;
  };
  scenes(Json::array({
      scene("S1", "Relax", "R1", "inactive"),
      scene("S2", "Read", "Z1", "dynamic_palette", "2025-03-01T18:04:05.123Z"),
      scene("S3", "Away", std::nullopt, "inactive"),
      scene("S4", "Bright", "R1", "static", "2025-03-01T18:04:11Z"),
      scene("S5", "Relax", "R1", "static"),
      scene("S6", "Lost", "R7", "inactive"),
      scene("S7", "relax", "R1", "inactive"),
  }));
  auto r = hue({"scenes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "(no room):\n"
            "    S3  Away\n"
            "Living:\n"
            "  * S4  Bright  static, recalled 2025-03-01 18:04:11 UTC\n"
            "    S1  Relax\n"
            "  * S5  Relax  static\n"
            "    S7  relax\n"
            "R7:\n"
            "    S6  Lost\n"
            "Reading:\n"
            "  * S2  Read  dynamic_palette, recalled 2025-03-01 18:04:05.123 UTC\n");

  main().clear_requests();
  auto json_run = hue({"scenes", "--format", "json"});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  auto listed = Json::parse(json_run.out);
  std::vector<std::string> order;
  for (const auto& s : listed) order.push_back(s["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"S1", "S2", "S3", "S4", "S5", "S6", "S7"}));  // the bridge's
  EXPECT_EQ(listed[2], (Json{{"id", "S3"}, {"name", "Away"}, {"active", "inactive"}, {"last_recall", nullptr},
                             {"speed", 0.25}, {"auto_dynamic", false}}));
  EXPECT_EQ(listed[1]["last_recall"], "2025-03-01T18:04:05.123Z");
  // The JSON form reads no groups.
  EXPECT_EQ(exchanges(main()), std::vector<std::string>{"GET /clip/v2/resource/scene"});
}

TEST_F(HueGroupsTest, ScenesWithImagesAndAnEmptyList) {
  auto json_run = hue({"scenes", "--format", "json"});  // the fixture's scenes
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  auto listed = Json::parse(json_run.out);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (Json{{"id", "S1"}, {"name", "Evening"}, {"group_id", "R1"}, {"active", "static"},
                             {"last_recall", "2025-03-01T18:04:05.123Z"}, {"speed", 0.5}, {"auto_dynamic", true},
                             {"image_id", "IMG1"}}));
  scenes(Json::array());
  auto human = hue({"scenes"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "No scenes on the bridge.\n");
  EXPECT_EQ(hue({"scenes", "--format", "json"}).out, "[]\n");
}

struct SceneCase {
  std::string name;
  std::string id;
  Json script;
  std::vector<std::string> requests;
  std::string out;
  std::string err;
};

TEST_F(HueGroupsTest, RecallingASceneReportsTheStateReadBack) {
  const std::vector<SceneCase> cases = {
      {"recalled", "S1", Json::object(),
       {R"(PUT /clip/v2/resource/scene/S1 {"recall":{"action":"active"}})", "GET /clip/v2/resource/scene/S1"},
       "Scene S1 (Evening) is now static.\n", ""},
      {"the recall refused", "S1", {{"PUT /clip/v2/resource/scene/S1", {{"status", 422}, {"body", "no"}}}},
       {R"(PUT /clip/v2/resource/scene/S1 {"recall":{"action":"active"}})"}, "",
       "Error: Hue bridge rejected recall scene: HTTP 422 Unprocessable Entity: no\n"},
      {"an unknown scene is refused by the bridge first", "S9", Json::object(),
       {R"(PUT /clip/v2/resource/scene/S9 {"recall":{"action":"active"}})"}, "",
       "Error: Hue bridge rejected recall scene: HTTP 404 Not Found: "},
      {"accepted but gone on the read-back", "S9", {{"PUT /clip/v2/resource/scene/S9", {{"status", 200}}}},
       {R"(PUT /clip/v2/resource/scene/S9 {"recall":{"action":"active"}})", "GET /clip/v2/resource/scene/S9"}, "",
       "Error: Hue scene S9 not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    main().script(c.script);
    auto r = hue({"scene", c.id});
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(exchanges(main()), c.requests);
  }
}

}  // namespace
}  // namespace relay::testing
