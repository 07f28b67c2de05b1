#include "plugins/hue/client.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/ranges.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "auth/key_store.hpp"
#include "plugins/hue/fake_bridge.hpp"
#include "plugins/hue/pairing.hpp"
#include "state/shared_state.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "util/ip.hpp"

namespace relay::plugins::hue {
namespace {

using namespace std::chrono_literals;
using testing::run_sync;
using testing::hue::kAppKey;
using testing::hue::kBridgeId;
using nlohmann::json;

// The id as a bridge's version 1 configuration writes it; certificates carry it in lower case.
constexpr const char* kStoredBridgeId = "ECB5FAFFFE0A1B2C";

class HueClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("no_proxy", "127.0.0.1,127.0.0.2,localhost", 1);
    dir_ = new testing::TempDir();
    certs_ = new testing::hue::BridgeCertificates(testing::hue::make_bridge_certificates(dir_->path()));
    fake_ = new testing::hue::FakeBridge(dir_->path(), certs_->bridge_cert, certs_->bridge_key,
                                         testing::hue::standard_fixture());
  }
  static void TearDownTestSuite() {
    delete fake_;
    delete certs_;
    delete dir_;
  }
  void SetUp() override {
    ::setenv("QUORVANE_RELAY_TEST_EXTRA_CA_FILE", certs_->ca.c_str(), 1);
    use_port(fake_->port());
    fake_->script(json::object());
    fake_->clear_requests();
  }
  void TearDown() override {
    ::unsetenv("QUORVANE_RELAY_TEST_EXTRA_CA_FILE");
    ::unsetenv("QUORVANE_RELAY_TEST_HUE_HTTPS_PORT");
  }
  static void use_port(int port) { ::setenv("QUORVANE_RELAY_TEST_HUE_HTTPS_PORT", std::to_string(port).c_str(), 1); }

  static HueClient client(std::optional<std::string> bridge_id = kStoredBridgeId, std::string key = kAppKey) {
    return HueClient(util::parse_ip_literal("127.0.0.2").value(), std::move(key), std::move(bridge_id));
  }
  // The recorded requests as "METHOD path".
  static std::vector<std::string> request_lines() {
    std::vector<std::string> out;
    for (const auto& r : fake_->requests()) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
  template <class T>
  static std::string failure(const HueResult<T>& result) {
    return result ? std::string("succeeded") : result.error().message();
  }

  static testing::TempDir* dir_;
  static testing::hue::BridgeCertificates* certs_;
  static testing::hue::FakeBridge* fake_;
};

testing::TempDir* HueClientTest::dir_ = nullptr;
testing::hue::BridgeCertificates* HueClientTest::certs_ = nullptr;
testing::hue::FakeBridge* HueClientTest::fake_ = nullptr;

std::vector<std::string> ids(const std::vector<ResourceLink>& links) {
  std::vector<std::string> out;
  for (const auto& l : links) out.push_back(l.rid);
  return out;
}

TEST_F(HueClientTest, ReadsResourcesInTheBridgesOrderWithTheKey) {
  const HueClient c = client();
  auto lights = run_sync(c.get_all_lights());
  ASSERT_TRUE(lights) << failure(lights);
  ASSERT_EQ(lights->size(), 3u);
  EXPECT_EQ((*lights)[0].metadata.name, "Desk");
  EXPECT_EQ((*lights)[1].id, "L2");
  EXPECT_EQ((*lights)[2].id, "L3");
  EXPECT_FLOAT_EQ((*lights)[0].brightness(), 0.5f);
  EXPECT_EQ((*lights)[1].api_color(), (api::Color{api::Color::Kelvin{2732}}));

  auto shelf = run_sync(c.get_light("L2"));
  ASSERT_TRUE(shelf) << failure(shelf);
  EXPECT_EQ(shelf->metadata.name, "Shelf");
  auto scenes = run_sync(c.get_all_scenes());
  ASSERT_TRUE(scenes && scenes->size() == 2u) << failure(scenes);
  auto evening = run_sync(c.get_scene("S1"));
  ASSERT_TRUE(evening) << failure(evening);
  EXPECT_EQ(evening->status.active, SceneActive::Static);
  EXPECT_EQ(evening->metadata.image->rid, "IMG1");
  auto bridge = run_sync(c.get_bridge_config());
  ASSERT_TRUE(bridge) << failure(bridge);
  EXPECT_EQ(bridge->bridge_id, kBridgeId);
  auto device = run_sync(c.get_device(bridge->owner->rid));
  ASSERT_TRUE(device) << failure(device);
  EXPECT_EQ(device->metadata->name, "Living bridge");

  EXPECT_EQ(request_lines(), (std::vector<std::string>{
                                 "GET /clip/v2/resource/light", "GET /clip/v2/resource/light/L2",
                                 "GET /clip/v2/resource/scene", "GET /clip/v2/resource/scene/S1",
                                 "GET /clip/v2/resource/bridge", "GET /clip/v2/resource/device/DB"}));
  for (const auto& r : fake_->requests()) EXPECT_EQ(testing::hue::recorded_header(r, "hue-application-key"), kAppKey);

  auto refused = run_sync(client(kStoredBridgeId, "wrong-key").get_all_lights());
  EXPECT_TRUE(failure(refused).starts_with("Hue bridge returned HTTP 403 Forbidden for light: ")) << failure(refused);
}

TEST_F(HueClientTest, RoomsThenZonesWithTheirMemberLights) {
  const HueClient c = client();
  auto groups = run_sync(c.get_all_groups());
  ASSERT_TRUE(groups) << failure(groups);
  ASSERT_EQ(groups->size(), 3u);
  EXPECT_EQ((*groups)[0].id, "R1");
  EXPECT_EQ(ids((*groups)[0].children), (std::vector<std::string>{"L1", "L2", "L3"}));
  EXPECT_EQ((*groups)[1].id, "R2");
  EXPECT_TRUE((*groups)[1].children.empty());  // a missing device and a scene add nothing
  EXPECT_EQ((*groups)[2].id, "Z1");
  EXPECT_EQ(ids((*groups)[2].children), (std::vector<std::string>{"L1", "L3"}));
  for (const auto& g : *groups)
    for (const auto& child : g.children) EXPECT_EQ(child.rtype, ResourceKind::Light);
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET /clip/v2/resource/room", "GET /clip/v2/resource/zone",
                                                       "GET /clip/v2/resource/device"}));

  EXPECT_EQ(run_sync(c.group("G3"))->id, "Z1");  // by its grouped light
  EXPECT_EQ(failure(run_sync(c.group("L1"))), "Hue room L1 not found");
  auto state = run_sync(c.group_state("R1"));
  ASSERT_TRUE(state) << failure(state);
  EXPECT_EQ(*state, (api::GroupState{"R1", true, 0.5f}));

  // The later of two devices with one id gives the lights; a failing device read fails the whole.
  fake_->script({{"GET /clip/v2/resource/device",
                  {{"body", R"({"data":[{"id":"D1","services":[{"rid":"L1","rtype":"light"}]},)"
                            R"({"id":"D1","services":[{"rid":"L3","rtype":"light"}]}]})"}}}});
  EXPECT_EQ(ids(run_sync(c.group("R1"))->children), (std::vector<std::string>{"L3", "L2"}));
  fake_->script({{"GET /clip/v2/resource/device", {{"status", 500}, {"body", "down"}}}});
  EXPECT_EQ(failure(run_sync(c.get_all_groups())), "Hue bridge returned HTTP 500 Internal Server Error for device: down");
}

TEST_F(HueClientTest, SwitchesAGroupThroughItsGroupedLight) {
  const HueClient c = client();
  SetLightRequest on;
  on.on = On{true};
  auto state = run_sync(c.set_group_action("R1", on));
  ASSERT_TRUE(state) << failure(state);
  EXPECT_EQ(state->id, "R1");
  EXPECT_TRUE(state->on);
  EXPECT_FLOAT_EQ(state->brightness, (0.5f + 1.0f + 1.0f) / 3);
  auto puts = fake_->requests();
  ASSERT_EQ(puts.size(), 5u);
  EXPECT_EQ(puts[3]["method"], "PUT");
  EXPECT_EQ(puts[3]["path"], "/clip/v2/resource/grouped_light/G1");
  EXPECT_EQ(puts[3]["body"], R"({"on":{"on":true}})");
  EXPECT_EQ(testing::hue::recorded_header(puts[3], "hue-application-key"), kAppKey);
  EXPECT_EQ(testing::hue::recorded_header(puts[3], "content-type"), "application/json");

  fake_->clear_requests();
  auto no_service = run_sync(c.set_group_action("R2", on));
  EXPECT_EQ(failure(no_service), "Hue grouped_light R2 not found");
  for (const auto& line : request_lines()) EXPECT_FALSE(line.starts_with("PUT")) << line;

  // Switch it back off so the other tests see the fixture's states.
  on.on = On{false};
  ASSERT_TRUE(run_sync(c.set_group_action("R1", on)));
}

TEST_F(HueClientTest, IdsTravelAsOneEncodedSegment) {
  const HueClient c = client();
  EXPECT_EQ(failure(run_sync(c.get_light("a/b?c#d"))), "Hue light a/b?c#d not found");
  EXPECT_EQ(failure(run_sync(c.get_scene("%2e%2E"))), "Hue scene %2e%2E not found");
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET /clip/v2/resource/light/a%2Fb%3Fc%23d",
                                                       "GET /clip/v2/resource/scene/%252e%252E"}));
  fake_->clear_requests();
  SetLightRequest body;
  body.on = On{true};
  for (std::string id : {"", ".", ".."}) {
    EXPECT_EQ(failure(run_sync(c.get_light(id))), fmt::format("Hue light {} not found", id));
    EXPECT_EQ(failure(run_sync(c.get_device(id))), fmt::format("Hue device {} not found", id));
    EXPECT_EQ(failure(run_sync(c.set_light_state(id, body))), fmt::format("Hue light {} not found", id));
    EXPECT_EQ(failure(run_sync(c.recall_scene(id, ActivateSceneRequest{}))), fmt::format("Hue scene {} not found", id));
  }
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(HueClientTest, RepliesThatAreNoDataGiveTheirErrors) {
  const HueClient c = client();
  const std::string long_body(2000, 'x');
  struct Case {
    std::string path;
    json answer;
    std::string outcome;  // the message's start, or "succeeded"
  };
  const std::string decode_light = "Failed to parse the Hue light response: ReadError { description: ";
  const Case cases[] = {
      {"/clip/v2/resource/light", {{"status", 503}, {"body", long_body}},
       "Hue bridge returned HTTP 503 Service Unavailable for light: " + std::string(500, 'x') + "..."},
      {"/clip/v2/resource/light", {{"status", 404}, {"body", ""}}, "Hue bridge returned HTTP 404 Not Found for light: "},
      {"/clip/v2/resource/light", {{"status", 502}, {"body_hex", "62c3ff21"}},
       "Hue bridge returned HTTP 502 Bad Gateway for light: b\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"/clip/v2/resource/light", {{"body", ""}}, decode_light + "\"EOF while parsing a value\""},
      {"/clip/v2/resource/light", {{"body", " \n "}}, decode_light + "\"EOF while parsing a value\""},
      {"/clip/v2/resource/light", {{"body", "<html>"}}, decode_light + "\"expected value\""},
      {"/clip/v2/resource/light", {{"body", R"({"data":[]} {"data":[]})"}}, decode_light + "\"trailing characters\""},
      {"/clip/v2/resource/light", {{"body", R"({"errors":[]})"}}, decode_light + "\"missing field `data`\""},
      {"/clip/v2/resource/light", {{"body", R"({"data":[],"errors":[{"description":"a"},{"description":"b"}]})"}},
       "Hue bridge reported for light: a; b"},
      {"/clip/v2/resource/light", {{"body", R"({"data":[],"errors":[]})"}}, "succeeded"},
      {"/clip/v2/resource/light", {{"body_hex", "7b2264617461223a5b7b226964223a224c31222c226d65746164617461223a7b226e616d65223a2244ff6b227d2c226f6e223a7b226f6e223a747275657d7d5d7d"}},
       "succeeded"},  // {"data":[{"id":"L1","metadata":{"name":"D\xffk"},"on":{"on":true}}]}
  };
  for (const auto& c_ : cases) {
    fake_->script({{"GET " + c_.path, c_.answer}});
    auto got = run_sync(c.get_all_lights());
    EXPECT_TRUE(failure(got).starts_with(c_.outcome)) << c_.answer.dump() << "\n" << failure(got);
  }
  auto replaced = run_sync(c.get_all_lights());
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->at(0).metadata.name, "D\xEF\xBF\xBDk");  // invalid bytes are replaced before reading

  const std::string two = R"({"data":[{"id":"L2","metadata":{"name":"a"},"on":{"on":true}},)"
                          R"({"id":"L2","metadata":{"name":"b"},"on":{"on":true}}],"errors":[]})";
  fake_->script({{"GET /clip/v2/resource/light/L2", {{"body", two}}},
                 {"GET /clip/v2/resource/scene/S1", {{"body", R"({"data":[]})"}}},
                 {"GET /clip/v2/resource/bridge", {{"body", R"({"data":[],"errors":[{"description":"no"}]})"}}},
                 {"GET /clip/v2/resource/light/L3",
                  {{"body", R"({"data":[{"id":"L3","metadata":{"name":"x"},"on":{"on":false}}],)"
                            R"("errors":[{"description":"ignored"}]})"}}}});
  EXPECT_EQ(failure(run_sync(c.get_light("L2"))), "Hue bridge returned 2 light entries where exactly one was expected");
  EXPECT_EQ(failure(run_sync(c.get_scene("S1"))), "Hue bridge returned 0 scene entries where exactly one was expected");
  EXPECT_EQ(failure(run_sync(c.get_bridge_config())), "Hue bridge reported for bridge: no");
  EXPECT_EQ(run_sync(c.get_light("L3"))->metadata.name, "x");
  EXPECT_EQ(failure(run_sync(c.get_light("nothing"))), "Hue light nothing not found");

  // A body over the client's 16 MiB limit never reaches the reader.
  fake_->script({{"GET /clip/v2/resource/scene", {{"body", std::string((16 << 20) + 1, ' ')}}}});
  auto huge = run_sync(c.get_all_scenes());
  EXPECT_TRUE(failure(huge).starts_with("Failed to reach the Hue bridge: HttpError { kind: TooLarge")) << failure(huge);
}

TEST_F(HueClientTest, CommandsSucceedOnDataOrNoBodyAndFailOnRefusals) {
  const HueClient c = client();
  SetLightRequest body;
  body.on = On{false};
  struct Case {
    std::string script_path;
    json answer;
    HueOperation operation;
    std::string outcome;
  };
  const std::string error_only = R"({"data":[],"errors":[{"description":"device unreachable"}]})";
  const Case cases[] = {
      {"PUT /clip/v2/resource/light/L1", {{"status", 400}, {"body", "bad"}}, HueOperation::SetLightState,
       "Hue bridge rejected set light state: HTTP 400 Bad Request: bad"},
      {"PUT /clip/v2/resource/light/L1", {{"body", ""}}, HueOperation::SetLightState, "succeeded"},
      {"PUT /clip/v2/resource/light/L1", {{"body", " \r\n "}}, HueOperation::SetLightState, "succeeded"},
      {"PUT /clip/v2/resource/light/L1", {{"body", error_only}}, HueOperation::SetLightState,
       "Hue bridge reported for light: device unreachable"},
      {"PUT /clip/v2/resource/light/L1",
       {{"body", R"({"data":[{"rid":"L1"}],"errors":[{"description":"ignored"}]})"}}, HueOperation::SetLightState,
       "succeeded"},
      {"PUT /clip/v2/resource/light/L1", {{"body", "ok!"}}, HueOperation::SetLightState,
       "Failed to parse the Hue light response: "},
      {"PUT /clip/v2/resource/grouped_light/G3", {{"body", error_only}}, HueOperation::SetGroupAction,
       "Hue bridge reported for grouped_light: device unreachable"},
      {"PUT /clip/v2/resource/grouped_light/G3", {{"status", 429}, {"body", std::string(600, 'y')}},
       HueOperation::SetGroupAction,
       "Hue bridge rejected set group action: HTTP 429 Too Many Requests: " + std::string(500, 'y') + "..."},
      {"PUT /clip/v2/resource/scene/S1", {{"body", error_only}}, HueOperation::RecallScene,
       "Hue bridge reported for scene: device unreachable"},
      {"PUT /clip/v2/resource/scene/S1", {{"body", "[]"}}, HueOperation::RecallScene,
       "Failed to parse the Hue scene response: "},
  };
  for (const auto& k : cases) {
    fake_->script({{k.script_path, k.answer}});
    HueResult<void> got;
    switch (k.operation) {
      case HueOperation::SetLightState: got = run_sync(c.set_light_state("L1", body)); break;
      case HueOperation::SetGroupAction: {
        auto state = run_sync(c.set_group_action("Z1", body));
        if (!state) got = std::unexpected(state.error());
        break;
      }
      case HueOperation::RecallScene:
        got = run_sync(c.recall_scene("S1", ActivateSceneRequest::from(api::RecallSceneRequest{})));
        break;
    }
    EXPECT_TRUE(failure(got).starts_with(k.outcome)) << k.script_path << " " << k.answer.dump() << "\n" << failure(got);
  }
  auto recorded = fake_->requests();
  ASSERT_FALSE(recorded.empty());
  for (const auto& r : recorded) EXPECT_EQ(testing::hue::recorded_header(r, "hue-application-key"), kAppKey);
  EXPECT_EQ(recorded.back()["body"], R"({"recall":{"action":"active"}})");
}

TEST_F(HueClientTest, SwitchingAllLightsGoesOnPastARefusal) {
  fake_->script({{"PUT /clip/v2/resource/light/L2", {{"status", 500}, {"body", "busy"}}}});
  auto report = run_sync(client().set_all_lights(true));
  ASSERT_TRUE(report) << failure(report);
  EXPECT_EQ(report->lights, 3u);
  EXPECT_EQ(report->switched(), 2u);
  EXPECT_EQ(report->failures,
            std::vector<std::string>{"Shelf: Hue bridge rejected set light state: HTTP 500 Internal Server Error: busy"});
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET /clip/v2/resource/light", "PUT /clip/v2/resource/light/L1",
                                                       "PUT /clip/v2/resource/light/L2",
                                                       "PUT /clip/v2/resource/light/L3"}));
  for (const auto& r : fake_->requests()) {
    if (r["method"] == "PUT") {
      EXPECT_EQ(r["body"], R"({"on":{"on":true}})");
    }
  }
  fake_->script(json::object());
  auto lights = run_sync(client().get_all_lights());
  EXPECT_TRUE(lights->at(0).on.on && !lights->at(1).on.on && lights->at(2).on.on);
  ASSERT_TRUE(run_sync(client().set_all_lights(false)));

  fake_->script({{"GET /clip/v2/resource/light", {{"status", 503}, {"body", "x"}}}});
  fake_->clear_requests();
  EXPECT_FALSE(run_sync(client().set_all_lights(true)));
  EXPECT_EQ(request_lines().size(), 1u);  // nothing is switched when the list cannot be read
}

TEST_F(HueClientTest, TrustsOnlyTheBridgeRootsAndTheStoredName) {
  const auto& dir = dir_->path();
  testing::hue::FakeBridge named_other(dir, certs_->other_cert, certs_->other_key, testing::hue::standard_fixture());
  testing::hue::FakeBridge foreign(dir, certs_->foreign_cert, certs_->foreign_key, testing::hue::standard_fixture());
  struct Case {
    const char* what;
    int port;
    std::optional<std::string> stored_id;
    bool trust_test_ca;
    std::string outcome;  // "succeeded" or the message's start
  };
  const std::string tls = "Failed to reach the Hue bridge: HttpError { kind: Tls";
  const Case cases[] = {
      {"its own name", fake_->port(), kStoredBridgeId, true, "succeeded"},
      {"its own name in lower case", fake_->port(), kBridgeId, true, "succeeded"},
      {"no stored id: the chain alone", fake_->port(), std::nullopt, true, "succeeded"},
      {"the name of another bridge", named_other.port(), kStoredBridgeId, true, tls},
      {"another CA", foreign.port(), kStoredBridgeId, true, tls},
      {"another CA, no stored id", foreign.port(), std::nullopt, true, tls},
      {"the test CA not trusted", fake_->port(), kStoredBridgeId, false, tls},
      {"a stored id that is no host name", fake_->port(), "not a host!", true,
       "Failed to reach the Hue bridge: HttpError { kind: Builder"},
  };
  for (const auto& c : cases) {
    use_port(c.port);
    if (c.trust_test_ca) ::setenv("QUORVANE_RELAY_TEST_EXTRA_CA_FILE", certs_->ca.c_str(), 1);
    else ::unsetenv("QUORVANE_RELAY_TEST_EXTRA_CA_FILE");
    auto got = run_sync(client(c.stored_id).get_bridge_config());
    EXPECT_TRUE(failure(got).starts_with(c.outcome)) << c.what << ": " << failure(got);
    if (c.outcome != "succeeded") {
      EXPECT_TRUE(got.error().is<HueError::Transport>()) << c.what;
    }
  }
}

// The connection numbers the fake recorded, one per request, in order.
std::vector<int> connections_of(const std::vector<json>& requests) {
  std::vector<int> out;
  for (const auto& r : requests) out.push_back(r["connection"].get<int>());
  return out;
}

TEST_F(HueClientTest, RequestsReuseTheKeptConnectionAndADroppedOneIsReplacedUnnoticed) {
  fake_->drop_connections();  // from a connection of its own
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_sync(client().get_all_lights())) << i;  // a fresh client each, as the routes make
  auto first = connections_of(fake_->requests());
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[1], first[0]);
  EXPECT_EQ(first[2], first[0]);

  // The bridge closes it (as one that restarts does): the next request, a
  // command, goes out on a new connection, which then stays.
  fake_->drop_connections();
  SetLightRequest off;
  off.on = On{false};
  auto sent = run_sync(client().set_light_state("L1", off));
  ASSERT_TRUE(sent) << failure(sent);
  auto light = run_sync(client().get_light("L1"));
  ASSERT_TRUE(light) << failure(light);
  EXPECT_FALSE(light->on.on);
  auto all = connections_of(fake_->requests());
  ASSERT_EQ(all.size(), 5u);
  EXPECT_NE(all[3], first[0]);
  EXPECT_EQ(all[4], all[3]);
  EXPECT_EQ(request_lines().back(), "GET /clip/v2/resource/light/L1");
}

TEST_F(HueClientTest, RequestsAtOnceShareTheBridgesOneConnection) {
  fake_->drop_connections();
  auto one = []() -> boost::asio::awaitable<bool> { co_return (co_await client().get_all_lights()).has_value(); };
  auto together = [&]() -> boost::asio::awaitable<int> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [a, b, c, d] = co_await (one() && one() && one() && one());
    co_return int(a) + int(b) + int(c) + int(d);
  };
  EXPECT_EQ(run_sync(together()), 4);
  auto seen = connections_of(fake_->requests());
  ASSERT_EQ(seen.size(), 4u);
  for (int c : seen) EXPECT_EQ(c, seen[0]);
}

TEST_F(HueClientTest, AKeptConnectionServesOnlyItsAddressAndANewOneIsVerifiedAgain) {
  // The other bridge's certificate at another address on the same port: a
  // client expecting this bridge there must connect anew and refuse it, even
  // though a connection verified for this bridge's name is kept.
  testing::hue::FakeBridgeOptions at_other_address;
  at_other_address.host = "127.0.0.3";
  at_other_address.https_port = fake_->port();
  testing::hue::FakeBridge other(dir_->path(), certs_->other_cert, certs_->other_key, testing::hue::standard_fixture(),
                                 at_other_address);
  ASSERT_TRUE(run_sync(client().get_all_lights()));
  const HueClient moved(util::parse_ip_literal("127.0.0.3").value(), kAppKey, kStoredBridgeId);
  auto refused = run_sync(moved.get_all_lights());
  EXPECT_TRUE(failure(refused).starts_with("Failed to reach the Hue bridge: HttpError { kind: Tls")) << failure(refused);
  EXPECT_TRUE(other.requests().empty());
  // The kept connection still serves its own bridge.
  EXPECT_TRUE(run_sync(client().get_all_lights()));
  auto seen = connections_of(fake_->requests());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], seen[0]);
}

TEST_F(HueClientTest, RequestsAreBuiltWithTheTestHooksOrRefused) {
  EXPECT_EQ(client().base_url(), fmt::format("https://127.0.0.2:{}/clip/v2", fake_->port()));
  ::unsetenv("QUORVANE_RELAY_TEST_HUE_HTTPS_PORT");
  EXPECT_EQ(client().base_url(), "https://127.0.0.2:443/clip/v2");
  const HueClient v6(util::parse_ip_literal("fe80::1").value(), "k", std::nullopt);
  EXPECT_EQ(v6.base_url(), "https://[fe80::1]:443/clip/v2");
  auto built = v6.request("GET", "/resource/light");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->url, "https://[fe80::1]:443/clip/v2/resource/light");
  EXPECT_EQ(*built->headers.find("hue-application-key"), "k");
  EXPECT_FALSE(built->verify_name);
  EXPECT_EQ(built->timeout, kBridgeRequestTimeout);
  EXPECT_NE(built->ca_pem->find("-----BEGIN CERTIFICATE-----"), std::string::npos);

  for (std::string bad : {"0", "65536", "https", "-1", "44 3"}) {
    ::setenv("QUORVANE_RELAY_TEST_HUE_HTTPS_PORT", bad.c_str(), 1);
    auto refused = run_sync(client().get_all_lights());
    EXPECT_TRUE(failure(refused).starts_with(
        "Failed to reach the Hue bridge: HttpError { kind: Builder, url: \"\", source: \"invalid "
        "QUORVANE_RELAY_TEST_HUE_HTTPS_PORT"))
        << bad << ": " << failure(refused);
  }
  use_port(fake_->port());
  ::setenv("QUORVANE_RELAY_TEST_EXTRA_CA_FILE", (dir_->path() / "missing.pem").c_str(), 1);
  EXPECT_TRUE(failure(run_sync(client().get_all_lights())).starts_with("Failed to reach the Hue bridge: HttpError { kind: Builder"));
}

TEST_F(HueClientTest, AStalledBridgeRunsIntoTheLimit) {
  fake_->script({{"GET /clip/v2/resource/light", {{"stall", 30}, {"body", R"({"data":[]})"}}}});
  auto stalled = run_sync(client().with_timeout(300ms).get_all_lights());
  EXPECT_TRUE(failure(stalled).starts_with("Failed to reach the Hue bridge: HttpError { kind: Timeout"))
      << failure(stalled);
}

// The whole road: a bridge stored for the fake (127.0.0.2, its id), a client
// from the shared state, rooms and zones with members, a group switched over
// TLS verified against the test CA, and the key protected in state.db.
TEST_F(HueClientTest, AStoredBridgeIsReachedThroughTheSharedState) {
  auto keys = run_sync(auth::KeyStore::open(dir_->path() / "done" / "state.db"));
  ASSERT_TRUE(keys) << keys.error().report();
  auto state = state::SharedState::from_parts(config::Config{}, {}, *keys);
  StoredBridge stored{"bridge-record-id-0001", util::parse_ip_literal("127.0.0.2").value(), kAppKey, kStoredBridgeId,
                      util::utc_now(), std::nullopt};
  ASSERT_TRUE(run_sync(HueBridgeStore(keys->pool()).save(stored)));

  auto c = run_sync(HueClient::connect(*state));
  ASSERT_TRUE(c) << failure(c);
  auto groups = run_sync(c->get_all_groups());
  ASSERT_TRUE(groups) << failure(groups);
  std::vector<std::string> listed;
  for (const auto& g : *groups) listed.push_back(g.metadata->name + ": " + fmt::format("{}", fmt::join(ids(g.children), ",")));
  EXPECT_EQ(listed, (std::vector<std::string>{"Living: L1,L2,L3", "Hall: ", "Reading: L1,L3"}));

  SetLightRequest on;
  on.on = On{true};
  auto switched = run_sync(c->set_group_action("Z1", on));
  ASSERT_TRUE(switched) << failure(switched);
  EXPECT_EQ(*switched, (api::GroupState{"Z1", true, (0.5f + 1.0f) / 2}));
  EXPECT_EQ(request_lines().back(), "GET /clip/v2/resource/light");
  on.on = On{false};
  ASSERT_TRUE(run_sync(c->set_group_action("Z1", on)));

  auto raw = db::Connection::open(dir_->path() / "done" / "state.db", 1s).value();
  auto stmt = raw.prepare("SELECT api_key FROM hue_bridge").value();
  ASSERT_TRUE(stmt.step().value());
  const std::string column = stmt.column_text(0).value();
  EXPECT_TRUE(column.starts_with("qrsec1:")) << column;
  EXPECT_EQ(column.find(kAppKey), std::string::npos);
}

}  // namespace
}  // namespace relay::plugins::hue
