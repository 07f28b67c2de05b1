// The Hue plugin through the real server, with signed requests, against two
// fake bridges (127.0.0.2 and 127.0.0.3 on the same ports), the fake discovery
// service and the fake SSDP responder; the five test hooks point the relay at
// them, so nothing multicasts or reaches the vendor.
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/key_store.hpp"
#include "db/connection.hpp"
#include "plugins/hue/fake_bridge.hpp"
#include "plugins/hue/fake_discovery.hpp"
#include "plugins/hue/pairing.hpp"
#include "support/relay_server.hpp"
#include "support/run.hpp"
#include "support/text.hpp"
#include "util/ip.hpp"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using plugins::hue::HueBridgeStore;
using plugins::hue::StoredBridge;

constexpr const char* kOldTime = "2024-01-02T03:04:05+00:00";

class HueServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    certs_ = new hue::BridgeCertificates(hue::make_bridge_certificates(dir_->path()));
    bridges_ = new hue::BridgePair(hue::start_bridge_pair(dir_->path(), *certs_, hue::standard_fixture()));
    discovery_ = new hue::FakeDiscovery(dir_->path());
    ssdp_ = new hue::FakeSsdp(dir_->path());
    const Env env{
        {"no_proxy", "127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4,localhost"},
        {"RUST_LOG", "info,quorvane_relay::plugins::hue=debug"},
        {"QUORVANE_RELAY_TEST_EXTRA_CA_FILE", certs_->ca.string()},
        {"QUORVANE_RELAY_TEST_HUE_HTTPS_PORT", std::to_string(main().port())},
        {"QUORVANE_RELAY_TEST_HUE_HTTP_PORT", std::to_string(main().http_port())},
        {"QUORVANE_RELAY_TEST_HUE_DISCOVERY_URL", discovery_->url()},
        {"QUORVANE_RELAY_TEST_HUE_SSDP_TARGET", ssdp_->target()},
    };
    auto server = RelayServer::start(ServeOptions{.env = env});
    if (!server) throw std::runtime_error(server.error().report());
    server_ = server->release();
    auto creds = bind_new_key(server_->home());
    if (!creds) throw std::runtime_error(creds.error().report());
    creds_ = new Credentials(std::move(*creds));
    auto keys = run_sync(auth::KeyStore::open(server_->home().state_db()));
    if (!keys) throw std::runtime_error(keys.error().report());
    keys_ = new auth::KeyStore(std::move(*keys));
    startup_requests_ = main().requests().size() + other().requests().size() + discovery_->requests().size();
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete creds_;
    delete server_;
    delete ssdp_;
    delete discovery_;
    delete bridges_;
    delete certs_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(run_sync(store().forget()));
    for (auto* b : {&main(), &other()}) {
      b->reset();
      b->script(json::object());
      b->clear_requests();
    }
    discovery_->answer(200, "[]");
    discovery_->clear_requests();
    ssdp_->script(json::object());
    ssdp_->clear_requests();
  }

  static const hue::FakeBridge& main() { return *bridges_->main; }
  static const hue::FakeBridge& other() { return *bridges_->other; }
  static HueBridgeStore store() { return HueBridgeStore(keys_->pool()); }

  // Stores a bridge as pairing would have, last seen at kOldTime.
  static void pair_with(std::string_view ip, std::optional<std::string> bridge_id = hue::kConfigBridgeId) {
    const auto old = util::parse_rfc3339(kOldTime).value();
    StoredBridge record{"stored-record-id-0001", util::parse_ip_literal(ip).value(), hue::kAppKey,
                        std::move(bridge_id), old, old};
    ASSERT_TRUE(run_sync(store().save(std::move(record))));
  }
  // A row whose address is a host name, written as another program could.
  static void store_host_name() {
    auto c = db::Connection::open(server_->home().state_db(), 5s).value();
    ASSERT_TRUE(c.exec("DELETE FROM hue_bridge"));
    ASSERT_TRUE(c.exec("INSERT INTO hue_bridge (id, ip_address, api_key, bridge_id, paired_at, last_connected_at) "
                       "VALUES ('r', 'bridge.local', 'k', NULL, '2024-01-02T03:04:05+00:00', NULL)"));
  }
  static std::vector<std::vector<std::string>> rows() {
    auto c = db::Connection::open(server_->home().state_db(), 5s).value();
    auto stmt = c.prepare("SELECT id, ip_address, coalesce(bridge_id, 'NULL'), paired_at, "
                          "coalesce(last_connected_at, 'NULL') FROM hue_bridge").value();
    std::vector<std::vector<std::string>> out;
    while (stmt.step().value()) {
      std::vector<std::string> row;
      for (int i = 0; i < 5; ++i) row.push_back(stmt.column_text(i).value());
      out.push_back(std::move(row));
    }
    return out;
  }

  // A signed request; a JSON content type goes with every body unless `plain`.
  static HttpReply call(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                        bool plain = false) {
    static std::atomic<int> calls{0};
    // A nonce of its own: the same request twice in one second is no replay.
    SignedCall c{.method = std::move(method), .target = "/api/hue" + target, .body = std::move(body),
                 .nonce = "hue-test-" + std::to_string(++calls)};
    if (c.body && !plain) c.headers.push_back("Content-Type: application/json");
    auto reply = signed_once(*server_, *creds_, c);
    if (!reply) throw std::runtime_error(reply.error().report());
    return *reply;
  }
  // "METHOD path" of every request the bridge received (both sides).
  static std::vector<std::string> received(const hue::FakeBridge& bridge = main()) {
    std::vector<std::string> out;
    for (const auto& r : bridge.requests()) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
  static std::size_t failures_logged() { return count_of(server_->log(), "Hue request failed"); }

  static TempDir* dir_;
  static hue::BridgeCertificates* certs_;
  static hue::BridgePair* bridges_;
  static hue::FakeDiscovery* discovery_;
  static hue::FakeSsdp* ssdp_;
  static RelayServer* server_;
  static Credentials* creds_;
  static auth::KeyStore* keys_;
  static std::size_t startup_requests_;
};

TempDir* HueServerTest::dir_ = nullptr;
hue::BridgeCertificates* HueServerTest::certs_ = nullptr;
hue::BridgePair* HueServerTest::bridges_ = nullptr;
hue::FakeDiscovery* HueServerTest::discovery_ = nullptr;
hue::FakeSsdp* HueServerTest::ssdp_ = nullptr;
RelayServer* HueServerTest::server_ = nullptr;
Credentials* HueServerTest::creds_ = nullptr;
auth::KeyStore* HueServerTest::keys_ = nullptr;
std::size_t HueServerTest::startup_requests_ = 0;

TEST_F(HueServerTest, StartsUnpairedWithoutContactingABridge) {
  EXPECT_EQ(startup_requests_, 0u);
  EXPECT_NE(server_->log().find("initializing plugin: hue"), std::string::npos) << server_->log();
  EXPECT_NE(server_->log().find("Registering plugin routes: Philips Hue"), std::string::npos);
}

TEST_F(HueServerTest, RoutesAnswerTheirViewsByteForByte) {
  pair_with("127.0.0.2");
  struct Case {
    std::string method, target;
    std::optional<std::string> body;
    std::string answer;
    std::vector<std::string> bridge_requests;
  };
  const std::string s1 =
      R"("id":"S1","name":"Evening","group_id":"R1","active":"static","last_recall":"2025-03-01T18:04:05.123Z",)"
      R"("speed":0.5,"auto_dynamic":true,"image_id":"IMG1")";
  const Case cases[] = {
      {"GET", "/lights", {},
       R"({"lights":[{"id":"L1","name":"Desk","on":true,"brightness":0.5,"reachable":true,"color":{"red":255,"green":0,"blue":0}},)"
       R"({"id":"L2","name":"Shelf","on":false,"brightness":1.0,"reachable":true,"color":{"kelvin":2732}},)"
       R"({"id":"L3","name":"Plug","on":false,"brightness":1.0,"reachable":true,"color":null}]})",
       {"GET /clip/v2/resource/light"}},
      {"GET", "/lights/L2", {}, R"({"success":true,"state":{"on":false,"brightness":1.0,"color":{"kelvin":2732}}})",
       {"GET /clip/v2/resource/light/L2"}},
      {"GET", "/groups", {},
       R"({"groups":[{"id":"R1","name":"Living","lights":["L1","L2","L3"]},{"id":"R2","name":"Hall","lights":[]},)"
       R"({"id":"Z1","name":"Reading","lights":["L1","L3"]}]})",
       {"GET /clip/v2/resource/room", "GET /clip/v2/resource/zone", "GET /clip/v2/resource/device"}},
      {"GET", "/groups/R1", {}, R"({"success":true,"state":{"id":"R1","on":true,"brightness":0.5}})",
       {"GET /clip/v2/resource/room", "GET /clip/v2/resource/zone", "GET /clip/v2/resource/device",
        "GET /clip/v2/resource/light"}},
      {"GET", "/scenes", {},
       R"({"scenes":[{)" + s1 + R"(},{"id":"S2","name":"Bare","active":"inactive","last_recall":null,"speed":0.0,)"
       R"("auto_dynamic":false}]})",
       {"GET /clip/v2/resource/scene"}},
      {"GET", "/scenes/S1", {},
       R"({"success":true,"scene":{)" + s1 +
           R"(,"actions":[{"light_id":"L1","on":true,"brightness":0.2,"color":null}],)"
           R"("palette":[{"color":{"kelvin":4000},"brightness":null}]}})",
       {"GET /clip/v2/resource/scene/S1"}},
      {"PUT", "/lights/L3/state", R"({"on":true})",
       R"({"success":true,"state":{"on":true,"brightness":1.0,"color":{"hue":0.0,"saturation":0.0}}})",
       {"PUT /clip/v2/resource/light/L3", "GET /clip/v2/resource/light/L3"}},
      {"PUT", "/groups/Z1/action", R"({"on":false})", R"({"success":true,"state":{"id":"Z1","on":false,"brightness":0.0}})",
       {"GET /clip/v2/resource/room", "GET /clip/v2/resource/zone", "GET /clip/v2/resource/device",
        "PUT /clip/v2/resource/grouped_light/G3", "GET /clip/v2/resource/light"}},
      {"POST", "/scenes/S2/activate", {},
       R"({"success":true,"scene":{"id":"S2","name":"Bare","active":"inactive","last_recall":null,"speed":0.0,)"
       R"("auto_dynamic":false,"actions":[],"palette":[]}})",
       {"PUT /clip/v2/resource/scene/S2", "GET /clip/v2/resource/scene/S2"}},
      {"GET", "/bridge", {},
       R"({"configured":true,"connected":true,"ip_address":"127.0.0.2","bridge_id":"ecb5fafffe0a1b2c",)"
       R"("bridge_name":"Living bridge"})",
       {"GET /clip/v2/resource/bridge", "GET /clip/v2/resource/device/DB"}},
  };
  for (const auto& c : cases) {
    main().clear_requests();
    auto reply = call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, 200u) << c.target;
    EXPECT_EQ(reply.header("content-type"), "application/json") << c.target;
    EXPECT_EQ(reply.body, c.answer) << c.target;
    EXPECT_EQ(received(), c.bridge_requests) << c.target;
    for (const auto& r : main().requests()) {
      EXPECT_EQ(r["scheme"], "https");
      EXPECT_EQ(hue::recorded_header(r, "hue-application-key"), hue::kAppKey);
    }
  }
  // The light's change went as the bridge's body; the lights it switched stay switched.
  EXPECT_EQ(received(other()), std::vector<std::string>{});
  EXPECT_EQ(call("GET", "/lights/L1").body, R"({"success":true,"state":{"on":false,"brightness":0.5,"color":{"red":255,"green":0,"blue":0}}})");
}

TEST_F(HueServerTest, ChangesReachTheBridgeAsItsOwnBodies) {
  pair_with("127.0.0.2");
  struct Case {
    std::string target;
    std::optional<std::string> body;
    std::string sent;  // the body of the bridge's PUT
  };
  const Case cases[] = {
      {"/lights/L1/state", R"({"brightness":0.4})", R"({"dimming":{"brightness":40.0}})"},
      {"/lights/L1/state", R"({"transition":1.5})", R"({"dynamics":{"duration":1500}})"},
      {"/lights/L1/state", R"({"on":true,"color":{"kelvin":2500},"transition":0})",
       R"({"on":{"on":true},"color_temperature":{"mirek":400},"dynamics":{"duration":0}})"},
      {"/groups/R1/action", R"({"brightness_delta":-0.25})", R"({"dimming_delta":{"action":"down","brightness_delta":25.0}})"},
      {"/scenes/S1/activate", std::nullopt, R"({"recall":{"action":"active"}})"},
      {"/scenes/S1/activate", "\f", R"({"recall":{"action":"active"}})"},
      {"/scenes/S1/activate", R"({"transition":2.5,"brightness":0.4})",
       R"({"recall":{"action":"active","duration":2500,"dimming":{"brightness":40.0}}})"},
      {"/scenes/S1/activate", R"({"mode":"dynamic_palette","transition":0.0001})",
       R"({"recall":{"action":"dynamic_palette","duration":0}})"},
      {"/scenes/S1/activate", R"( {"mode":"static"} )", R"({"recall":{"action":"static"}})"},
  };
  for (const auto& c : cases) {
    main().clear_requests();
    const std::string method = c.target.ends_with("/activate") ? "POST" : "PUT";
    auto reply = call(method, c.target, c.body, c.target.ends_with("/activate"));
    EXPECT_EQ(reply.status, 200u) << c.target << " " << reply.body;
    std::vector<std::string> sent;
    for (const auto& r : main().requests())
      if (r["method"] == "PUT") sent.push_back(r["body"].get<std::string>());
    EXPECT_EQ(sent, std::vector<std::string>{c.sent}) << c.target << " " << c.body.value_or("");
  }
}

TEST_F(HueServerTest, NumbersBeyondTheRangeOfADoubleAreRefusedBeforeTheBridgeHearsOfThem) {
  pair_with("127.0.0.2");
  const std::string digits400 = "1" + std::string(399, '0');
  const std::pair<std::string, std::string> cases[] = {
      {R"({"brightness":1e999})", "brightness: number out of range at line 1 column 19"},
      {R"({"brightness":-1e999})", "brightness: number out of range at line 1 column 20"},
      {R"({"brightness":)" + digits400 + "}", "brightness: number out of range at line 1 column 414"},
      {R"({"on":true,"transition":1e999})", "transition: number out of range at line 1 column 29"},
      {R"({"color":{"kelvin":1e999}})", "color.kelvin: number out of range at line 1 column 24"},
      {R"({"color":{"kelvin":)" + digits400 + "}}", "color.kelvin: number out of range at line 1 column 419"},
  };
  for (const auto& [body, error] : cases) {
    main().clear_requests();
    auto reply = call("PUT", "/lights/L1/state", body);
    EXPECT_EQ(reply.status, 400u) << body.substr(0, 40);
    EXPECT_EQ(reply.body, (json{{"error", error}}.dump())) << body.substr(0, 40);
    EXPECT_EQ(received(), std::vector<std::string>{}) << body.substr(0, 40);
  }
  // A value too small to tell from zero still reads as zero.
  main().clear_requests();
  auto reply = call("PUT", "/lights/L1/state", R"({"brightness":1e-999})");
  EXPECT_EQ(reply.status, 200u) << reply.body;
  std::vector<std::string> sent;
  for (const auto& r : main().requests())
    if (r["method"] == "PUT") sent.push_back(r["body"].get<std::string>());
  EXPECT_EQ(sent, std::vector<std::string>{R"({"dimming":{"brightness":0.0}})"});
}

TEST_F(HueServerTest, FailuresAnswerTheirKindsStatusAndOnlyTheBridgesAreLogged) {
  enum class Setup { unpaired, paired, host_name, unreachable };
  struct Case {
    Setup setup;
    std::string method, target;
    std::optional<std::string> body;
    unsigned status;
    std::string error;  // the answer's `error`, or its start when it ends in "*"
    bool logged = false;
    json script = json::object();
  };
  const std::string paired_error = "No Hue bridge is paired";
  const std::string empty = "a state request must set at least one of on, brightness, brightness_delta, color";
  const json two_lights = {{"GET /clip/v2/resource/light/L1",
                            {{"body", R"({"errors":[],"data":[{"id":"L1","metadata":{"name":"a"},"on":{"on":true}},)"
                                      R"({"id":"L1","metadata":{"name":"a"},"on":{"on":true}}]})"}}}};
  const Case cases[] = {
      // No bridge: 428 after the body was read and validated.
      {Setup::unpaired, "GET", "/lights", {}, 428, paired_error},
      {Setup::unpaired, "GET", "/lights/L1", {}, 428, paired_error},
      {Setup::unpaired, "PUT", "/lights/L1/state", R"({"on":true})", 428, paired_error},
      {Setup::unpaired, "GET", "/groups", {}, 428, paired_error},
      {Setup::unpaired, "GET", "/groups/R1", {}, 428, paired_error},
      {Setup::unpaired, "PUT", "/groups/R1/action", R"({"on":true})", 428, paired_error},
      {Setup::unpaired, "GET", "/scenes", {}, 428, paired_error},
      {Setup::unpaired, "GET", "/scenes/S1", {}, 428, paired_error},
      {Setup::unpaired, "POST", "/scenes/S1/activate", {}, 428, paired_error},
      {Setup::unpaired, "PUT", "/lights/L1/state", "{}", 400, empty},
      {Setup::unpaired, "PUT", "/groups/R1/action", R"({"brightness":0.5,"brightness_delta":0.1})", 400,
       "brightness and brightness_delta cannot both be set"},
      {Setup::unpaired, "POST", "/scenes/S1/activate", R"({"brightness":1.5})", 400,
       "brightness must be between 0.0 and 1.0"},
      {Setup::unpaired, "POST", "/scenes/S1/activate", R"({"transition":-1})", 400, "transition time cannot be negative"},
      {Setup::unpaired, "POST", "/scenes/S1/activate", R"({"mode":"party"})", 400,
       "Invalid request JSON: unknown variant `party`, expected one of `active`, `dynamic_palette`, `static` at line 1 column 16"},
      {Setup::unpaired, "POST", "/scenes/S1/activate", R"({"speed":1})", 400,
       "Invalid request JSON: unknown field `speed`, expected one of `mode`, `brightness`, `transition` at line 1 column 8"},
      {Setup::unpaired, "POST", "/scenes/S1/activate", "\v", 400, "Invalid request JSON: expected value at line 1 column 1"},
      // The body extractor's own refusals.
      {Setup::unpaired, "PUT", "/lights/L1/state", "not json", 400, "expected ident at line 1 column 2"},
      {Setup::unpaired, "PUT", "/lights/L1/state", R"({"on":"yes"})", 400,
       "on: invalid type: string \"yes\", expected a boolean at line 1 column 11"},
      // A stored address that is no IP literal: 500 for every route that reads it, none sooner.
      {Setup::host_name, "GET", "/lights", {}, 500, "Stored Hue bridge address is not an IP address: *", true},
      {Setup::host_name, "GET", "/bridge", {}, 500, "Stored Hue bridge address is not an IP address: *", true},
      {Setup::host_name, "PUT", "/lights/L1/state", "{}", 400, empty},
      // What the bridge says.
      {Setup::paired, "GET", "/lights/nope", {}, 404, "Hue light nope not found"},
      {Setup::paired, "PUT", "/lights/nope/state", R"({"on":true})", 404, "Hue light nope not found",
       false, {{"PUT /clip/v2/resource/light/nope", {{"body", ""}}}}},
      {Setup::paired, "GET", "/scenes/nope", {}, 404, "Hue scene nope not found"},
      {Setup::paired, "GET", "/groups/L1", {}, 404, "Hue room L1 not found"},
      {Setup::paired, "PUT", "/groups/R2/action", R"({"on":true})", 404, "Hue grouped_light R2 not found"},
      {Setup::paired, "GET", "/lights/%FF", {}, 400, "Invalid URL: path parameter `id` is not valid UTF-8"},
      {Setup::paired, "GET", "/scenes", {}, 502, "Hue bridge returned HTTP 403 Forbidden for scene: denied", true,
       {{"GET /clip/v2/resource/scene", {{"status", 403}, {"body", "denied"}}}}},
      {Setup::paired, "PUT", "/lights/L1/state", R"({"on":true})", 502,
       "Hue bridge rejected set light state: HTTP 400 Bad Request: bad", true,
       {{"PUT /clip/v2/resource/light/L1", {{"status", 400}, {"body", "bad"}}}}},
      {Setup::paired, "PUT", "/groups/Z1/action", R"({"on":true})", 502,
       "Hue bridge rejected set group action: HTTP 500 Internal Server Error: x", true,
       {{"PUT /clip/v2/resource/grouped_light/G3", {{"status", 500}, {"body", "x"}}}}},
      {Setup::paired, "POST", "/scenes/S1/activate", {}, 502,
       "Hue bridge rejected recall scene: HTTP 503 Service Unavailable: busy", true,
       {{"PUT /clip/v2/resource/scene/S1", {{"status", 503}, {"body", "busy"}}}}},
      {Setup::paired, "GET", "/lights", {}, 502, "Hue bridge reported for light: a; b", true,
       {{"GET /clip/v2/resource/light", {{"body", R"({"errors":[{"description":"a"},{"description":"b"}],"data":[]})"}}}}},
      {Setup::paired, "GET", "/lights", {}, 502, "Failed to parse the Hue light response: *", true,
       {{"GET /clip/v2/resource/light", {{"body", "nope"}}}}},
      {Setup::paired, "GET", "/lights/L1", {}, 502, "Hue bridge returned 2 light entries where exactly one was expected",
       true, two_lights},
      {Setup::unreachable, "GET", "/groups", {}, 502, "Failed to reach the Hue bridge: *", true},
  };
  for (const auto& c : cases) {
    switch (c.setup) {
      case Setup::unpaired: ASSERT_TRUE(run_sync(store().forget())); break;
      case Setup::paired: pair_with("127.0.0.2"); break;
      case Setup::host_name: store_host_name(); break;
      case Setup::unreachable: pair_with("127.0.0.4"); break;
    }
    main().script(c.script);
    main().clear_requests();
    const std::size_t logged_before = failures_logged();
    auto reply = call(c.method, c.target, c.body, c.target.ends_with("/activate"));
    const std::string what = c.method + " " + c.target + " " + c.body.value_or("");
    EXPECT_EQ(reply.status, c.status) << what << " " << reply.body;
    auto body = json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.size() == 1 && body["error"].is_string()) << what << " " << reply.body;
    const std::string error = body["error"];
    if (c.error.ends_with('*')) EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 1))) << what << " " << error;
    else EXPECT_EQ(error, c.error) << what;
    EXPECT_EQ(failures_logged() - logged_before, c.logged ? 1u : 0u) << what;
    if (c.setup != Setup::paired) {
      EXPECT_EQ(received(), std::vector<std::string>{}) << what;
    }
  }
  // The log shows the error's diagnostic form, the key nowhere.
  EXPECT_NE(server_->log().find("error=CommandStatus { operation: SetLightState, status: 400, body: \"bad\" }"),
            std::string::npos)
      << server_->log();
  EXPECT_EQ(server_->log().find(hue::kAppKey), std::string::npos);
}

TEST_F(HueServerTest, PairingDiscoversAsksOnceAndStoresOneRecord) {
  discovery_->answer(200, R"([{"id":"001788fffe0d0e0f","internalipaddress":"127.0.0.3"},)"
                          R"({"id":"001788fffe0a1b2c","internalipaddress":"127.0.0.2"}])");
  const std::string not_pressed =
      R"({"success":false,"error":"Please press the button on your Hue Bridge and try again"})";
  // No body, blanks and a null address all discover; the first bridge listed is asked.
  for (std::optional<std::string> body : {std::optional<std::string>(), std::optional<std::string>(" \n\t\r"),
                                          std::optional<std::string>(R"({"ip_address":null})")}) {
    auto reply = call("POST", "/bridge/pair", body, true);
    EXPECT_EQ(reply.status, 428u) << body.value_or("<none>");
    EXPECT_EQ(reply.body, not_pressed);
  }
  EXPECT_EQ(discovery_->requests().size(), 3u);
  EXPECT_EQ(received(other()), std::vector<std::string>(3, "POST /api"));
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(ssdp_->requests().empty());

  other().press_button();
  auto paired = call("POST", "/bridge/pair");
  EXPECT_EQ(paired.status, 200u);
  EXPECT_EQ(paired.body,
            R"({"success":true,"bridge_id":"ECB5FAFFFE0D0E0F","message":"Successfully paired with Hue Bridge"})");
  auto table = rows();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0][0].size(), 21u);
  EXPECT_EQ(table[0][1], "127.0.0.3");
  EXPECT_EQ(table[0][2], "ECB5FAFFFE0D0E0F");
  EXPECT_EQ(table[0][3], table[0][4]);
  EXPECT_TRUE(table[0][3].ends_with("+00:00")) << table[0][3];
  EXPECT_TRUE(server_->wait_for_log("Using Hue Bridge at: 127.0.0.3"));
  EXPECT_TRUE(server_->wait_for_log(R"(Successfully paired with Hue Bridge bridge_id=Some("ECB5FAFFFE0D0E0F"))"));
  EXPECT_EQ(received(other()).back(), std::string("GET /api/") + hue::kAppKey + "/config");

  // The paired bridge is the one the routes talk to now, under its own certificate.
  other().clear_requests();
  auto lights = call("GET", "/lights");
  EXPECT_EQ(lights.status, 200u) << lights.body;
  EXPECT_EQ(received(other()), std::vector<std::string>{"GET /clip/v2/resource/light"});
  EXPECT_EQ(server_->log().find(hue::kAppKey), std::string::npos);
}

TEST_F(HueServerTest, PairingAnswersEveryFailureWithItsBody) {
  main().press_button();
  const std::string config = std::string("GET /api/") + hue::kAppKey + "/config";
  struct Case {
    std::optional<std::string> body;
    json script;
    unsigned status;
    std::string answer;  // ends in "*": the start of `error`
  };
  const Case cases[] = {
      {R"({"ip":"127.0.0.2"})", {}, 400,
       R"({"success":false,"error":"Invalid pairing request JSON: unknown field `ip`, expected `ip_address` at line 1 column 5"})"},
      {R"({"ip_address":"bridge.local"})", {}, 400,
       R"({"success":false,"error":"Invalid pairing request JSON: invalid IP address syntax at line 1 column 28"})"},
      {R"({"ip_address":"127.0.0.2")", {}, 400,
       R"({"success":false,"error":"Invalid pairing request JSON: EOF while parsing an object at line 1 column 25"})"},
      {R"({"ip_address":"127.0.0.2"})", {{"POST /api", {{"status", 503}, {"body", "busy"}}}}, 502,
       R"({"success":false,"error":"Bridge error: Bridge returned 503 Service Unavailable: busy"})"},
      {R"({"ip_address":"127.0.0.2"})", {{"POST /api", {{"body", "[]"}}}}, 502,
       R"({"success":false,"error":"Bridge error: Empty response from bridge"})"},
      {R"({"ip_address":"127.0.0.2"})",
       {{"POST /api", {{"body", R"([{"error":{"type":7,"description":"invalid value"}}])"}}}}, 502,
       R"({"success":false,"error":"Bridge error: invalid value"})"},
      {R"({"ip_address":"127.0.0.4"})", {}, 502, "Failed to communicate with bridge: *"},
      // The id request failing: with an address given, no id is stored.
      {R"({"ip_address":"127.0.0.2"})", {{config, {{"status", 404}}}}, 200,
       R"({"success":true,"message":"Successfully paired with Hue Bridge"})"},
      {R"({"ip_address":"127.0.0.2"})", {{config, {{"body", R"({"name":"no id"})"}}}}, 200,
       R"({"success":true,"message":"Successfully paired with Hue Bridge"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run_sync(store().forget()));
    main().script(c.script);
    main().clear_requests();
    auto reply = call("POST", "/bridge/pair", c.body);
    const std::string what = c.body.value_or("<none>") + " " + c.script.dump();
    EXPECT_EQ(reply.status, c.status) << what;
    if (c.answer.ends_with('*')) {
      auto body = json::parse(reply.body);
      EXPECT_EQ(body.size(), 2u) << reply.body;
      EXPECT_EQ(body["success"], false);
      EXPECT_TRUE(body["error"].get<std::string>().starts_with(c.answer.substr(0, c.answer.size() - 1))) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.answer) << what;
    }
    if (c.status == 400) {
      EXPECT_EQ(received(), std::vector<std::string>{}) << what;
    }
    const auto table = rows();
    EXPECT_EQ(table.size(), c.status == 200 ? 1u : 0u) << what;
    if (c.status == 200 && !table.empty()) {
      EXPECT_EQ(table[0][2], "NULL");
    }
  }
  EXPECT_TRUE(discovery_->requests().empty());

  // Two pairings at once each get a key; one row stays.
  main().script(json::object());
  std::vector<HttpReply> replies(2);
  std::vector<std::thread> threads;
  for (auto& r : replies) threads.emplace_back([&r] { r = call("POST", "/bridge/pair", R"({"ip_address":"127.0.0.2"})"); });
  for (auto& t : threads) t.join();
  for (const auto& r : replies) EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(HueServerTest, PairingFallsBackToSsdpAndSaysWhenNothingIsFound) {
  // The service failing is only a debug line; SSDP then finds the bridge, without an id of its own.
  discovery_->answer(429, "slow down");
  ssdp_->script(json{{"answers", {hue::datagram("HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.2:80/description.xml\r\n\r\n")}}});
  main().press_button();
  main().script(json{{std::string("GET /api/") + hue::kAppKey + "/config", {{"status", 404}}}});
  auto paired = call("POST", "/bridge/pair");
  EXPECT_EQ(paired.status, 200u);
  EXPECT_EQ(paired.body, R"({"success":true,"message":"Successfully paired with Hue Bridge"})");
  EXPECT_EQ(ssdp_->requests().size(), 1u);
  EXPECT_TRUE(server_->wait_for_log("Hue discovery endpoint failed error=Hue discovery endpoint returned error"));
  EXPECT_TRUE(server_->wait_for_log("Sent SSDP search request, waiting for responses..."));
  EXPECT_TRUE(server_->wait_for_log("Found Hue Bridge at IP: 127.0.0.2"));
  EXPECT_TRUE(server_->wait_for_log("SSDP discovery timed out, found 1 bridges"));
  EXPECT_TRUE(server_->wait_for_log("Successfully paired with Hue Bridge bridge_id=None"));
  auto table = rows();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0][1], "127.0.0.2");
  EXPECT_EQ(table[0][2], "NULL");

  ssdp_->script(json::object());
  discovery_->answer(200, R"([{"id":"x","internalipaddress":"bridge.local"}])");
  auto nothing = call("POST", "/bridge/pair");
  EXPECT_EQ(nothing.status, 503u);
  EXPECT_EQ(nothing.body,
            R"({"success":false,"error":"No Hue Bridge found on network. Ensure bridge is powered on and connected to the same network."})");
  EXPECT_TRUE(server_->wait_for_log("Hue discovery entry is not an IP address address=bridge.local"));
  EXPECT_TRUE(server_->wait_for_log("SSDP discovery timed out, found 0 bridges"));
  EXPECT_EQ(rows().size(), 1u);  // the earlier pairing stays
}

TEST_F(HueServerTest, BridgeStatusSaysWhetherThePairedBridgeAnswers) {
  EXPECT_EQ(call("GET", "/bridge").body, R"({"configured":false,"connected":false,"error":"No Hue Bridge configured"})");

  struct Case {
    std::string ip;
    json script;
    std::string answer;  // ends in "*": the start of the body
    bool touched;
  };
  const std::string bridge = "GET /clip/v2/resource/bridge";
  const Case cases[] = {
      // Without a stored id only the chain is checked; the answer names the id just reported.
      {"127.0.0.2", {},
       R"({"configured":true,"connected":true,"ip_address":"127.0.0.2","bridge_id":"ecb5fafffe0a1b2c","bridge_name":"Living bridge"})",
       true},
      {"127.0.0.2", {{"GET /clip/v2/resource/device/DB", {{"status", 404}}}},
       R"({"configured":true,"connected":true,"ip_address":"127.0.0.2","bridge_id":"ecb5fafffe0a1b2c","bridge_name":"Hue Bridge"})",
       true},
      {"127.0.0.2", {{bridge, {{"body", R"({"errors":[],"data":[{"id":"B1","bridge_id":"abc"}]})"}}}},
       R"({"configured":true,"connected":true,"ip_address":"127.0.0.2","bridge_id":"abc","bridge_name":"Hue Bridge"})",
       true},
      {"127.0.0.2", {{bridge, {{"body", R"({"errors":[],"data":[]})"}}}},
       R"({"configured":true,"connected":false,"ip_address":"127.0.0.2","error":"Connection failed: Hue bridge returned 0 bridge entries where exactly one was expected"})",
       false},
      {"127.0.0.2",
       {{bridge, {{"body", R"({"data":[{"id":"B1","bridge_id":"a"},{"id":"B2","bridge_id":"b"}]})"}}}},
       R"({"configured":true,"connected":false,"ip_address":"127.0.0.2","error":"Connection failed: Hue bridge returned 2 bridge entries where exactly one was expected"})",
       false},
      {"127.0.0.4", {},
       R"({"configured":true,"connected":false,"ip_address":"127.0.0.4","error":"Connection failed: Failed to reach the Hue bridge: *)",
       false},
  };
  for (const auto& c : cases) {
    pair_with(c.ip, std::nullopt);
    main().script(c.script);
    const std::size_t logged_before = failures_logged();
    auto reply = call("GET", "/bridge");
    EXPECT_EQ(reply.status, 200u);
    if (c.answer.ends_with('*')) EXPECT_TRUE(reply.body.starts_with(c.answer.substr(0, c.answer.size() - 1))) << reply.body;
    else EXPECT_EQ(reply.body, c.answer);
    EXPECT_EQ(failures_logged(), logged_before);
    const auto table = rows();
    ASSERT_EQ(table.size(), 1u);
    if (c.touched) EXPECT_GT(table[0][4], kOldTime) << reply.body;
    else EXPECT_EQ(table[0][4], kOldTime) << reply.body;
  }
}

}  // namespace
}  // namespace relay::testing
