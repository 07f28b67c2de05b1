// `hue status` and `hue unpair` against the fake bridge: the probe, the
// contact time it records and shows only on the next run, a bridge that does
// not answer, and forgetting the pairing.
#include <fmt/format.h>

#include "cli/hue/hue_cli.hpp"
#include "util/time.hpp"

namespace relay::testing {
namespace {

using nlohmann::json;

constexpr std::string_view kNotPaired = "Error: No Hue bridge is paired. Run `quorvane-relay hue pair` first.\n";

class HueStatusTest : public HueCliTest {};

TEST_F(HueStatusTest, AReachableBridgeShowsItsNameAndTheContactTimeStoredBeforeTheRun) {
  store(record());  // never contacted
  auto first = hue({"status"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out,
            "Hue bridge:\n\n"
            "  Record ID: stored-record-id-0001\n"
            "  Address:   127.0.0.2\n"
            "  Bridge ID: ecb5fafffe0a1b2c\n"  // as the bridge reports it now
            "  Name:      Living bridge\n"
            "  Paired:    2025-03-01 18:04:11 UTC\n"
            "  Last seen: never\n"
            "  Reachable: yes\n");
  EXPECT_EQ(resource_requests(main()),
            (std::vector<std::string>{"GET /clip/v2/resource/bridge", "GET /clip/v2/resource/device/DB"}));
  auto seen = stored()->last_connected_at;
  ASSERT_TRUE(seen);

  auto second = hue({"status", "--format", "json"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, fmt::format(R"({{"paired":true,"id":"stored-record-id-0001","ip_address":"127.0.0.2",)"
                                    R"("bridge_id":"ecb5fafffe0a1b2c","name":"Living bridge",)"
                                    R"("paired_at":"{}","last_connected_at":"{}","reachable":true,"error":null}})"
                                    "\n",
                                    kEarlier, util::format_rfc3339(*seen, util::TimeStyle::z_auto)));
  const auto second_seen = stored()->last_connected_at;
  ASSERT_TRUE(second_seen);
  EXPECT_GT(*second_seen, *seen);

  auto third = hue({"status"});
  EXPECT_NE(third.out.find(fmt::format("\n  Last seen: {}\n", util::format_utc_for_people(*second_seen))),
            std::string::npos)
      << third.out;
}

TEST_F(HueStatusTest, TheBridgeNameFallsBackWhenItsDeviceCannotBeRead) {
  store(record());
  main().script({{"GET /clip/v2/resource/device/DB", {{"status", 500}}}});
  auto r = hue({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n  Name:      Hue Bridge\n  Paired:"), std::string::npos) << r.out;
}

struct UnansweredCase {
  std::string name;
  std::optional<std::string> stored_id;
  std::string shown_id;
};

TEST_F(HueStatusTest, ABridgeThatDoesNotAnswerIsReportedWithTheStoredValuesAndLeftUntouched) {
  const auto earlier = util::parse_rfc3339("2025-03-02T08:00:00.250Z").value();
  for (const auto& c : std::vector<UnansweredCase>{{"an id stored", hue::kConfigBridgeId, hue::kConfigBridgeId},
                                                   {"no id stored", std::nullopt, "unknown"}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    store(record("127.0.0.4", c.stored_id, earlier));  // nothing listens there
    auto human = hue({"status"});
    ASSERT_EQ(human.status, 0) << human.err;
    const std::string head = fmt::format(
        "Hue bridge:\n\n  Record ID: stored-record-id-0001\n  Address:   127.0.0.4\n  Bridge ID: {}\n"
        "  Paired:    2025-03-01 18:04:11 UTC\n  Last seen: 2025-03-02 08:00:00.250 UTC\n"
        "  Reachable: no (Failed to reach the Hue bridge: ",
        c.shown_id);
    EXPECT_TRUE(human.out.starts_with(head)) << human.out;
    EXPECT_TRUE(human.out.ends_with(")\n")) << human.out;

    auto json_run = hue({"status", "--format", "json"});
    ASSERT_EQ(json_run.status, 0) << json_run.err;
    auto report = nlohmann::ordered_json::parse(json_run.out);
    std::vector<std::string> members;
    for (const auto& [name, value] : report.items()) members.push_back(name);
    EXPECT_EQ(members, (std::vector<std::string>{"paired", "id", "ip_address", "bridge_id", "name", "paired_at",
                                                 "last_connected_at", "reachable", "error"}));
    EXPECT_EQ(report["bridge_id"], c.shown_id);
    EXPECT_EQ(report["name"], nullptr);
    EXPECT_EQ(report["last_connected_at"], "2025-03-02T08:00:00.250Z");
    EXPECT_EQ(report["reachable"], false);
    EXPECT_TRUE(report["error"].get<std::string>().starts_with("Failed to reach the Hue bridge: ")) << report;
    EXPECT_EQ(stored()->last_connected_at, earlier);
  }
}

TEST_F(HueStatusTest, ABridgeAnsweringWronglyIsUnreachableWithItsMessage) {
  store(record());
  main().script({{"GET /clip/v2/resource/bridge", {{"status", 503}, {"body", "starting"}}}});
  auto r = hue({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(
      "  Last seen: never\n  Reachable: no (Hue bridge returned HTTP 503 Service Unavailable for bridge: starting)\n"))
      << r.out;
  EXPECT_EQ(stored()->last_connected_at, std::nullopt);
}

TEST_F(HueStatusTest, NothingPairedIsAnAnswerInJsonAndAnErrorForPeople) {
  auto json_run = hue({"status", "--format", "json"});
  EXPECT_EQ(json_run.status, 0);
  EXPECT_EQ(json_run.out, "{\"paired\":false}\n");
  auto human = hue({"status"});
  EXPECT_EQ(human.status, 1);
  EXPECT_EQ(human.out, "");
  EXPECT_EQ(human.err, kNotPaired);
}

TEST_F(HueStatusTest, UnpairForgetsTheBridgeOnceAndSendsNothing) {
  store(record());
  auto first = hue({"unpair"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Forgot the paired Hue Bridge.\n");
  EXPECT_FALSE(stored());
  auto second = hue({"unpair"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "No Hue bridge was paired.\n");
  auto lights = hue({"lights"});
  EXPECT_EQ(lights.status, 1);
  EXPECT_EQ(lights.out, "");
  EXPECT_EQ(lights.err, kNotPaired);
  EXPECT_TRUE(main().requests().empty());
}

}  // namespace
}  // namespace relay::testing
