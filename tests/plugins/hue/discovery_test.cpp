// Discovery (the vendor's service, then SSDP) and a bridge's version 1 pairing
// exchange, against the fake service, the fake SSDP responder and the fake
// bridge's plain HTTP side.
#include "plugins/hue/discovery.hpp"

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "auth/key_store.hpp"
#include "plugins/hue/fake_bridge.hpp"
#include "plugins/hue/fake_discovery.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "util/ip.hpp"

namespace relay::plugins::hue {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::run_sync;
using testing::hue::datagram;
using testing::hue::kAppKey;

boost::asio::ip::address ip(std::string_view text) { return util::parse_ip_literal(text).value(); }

std::vector<std::string> addresses(const std::vector<DiscoveredBridge>& bridges) {
  std::vector<std::string> out;
  for (const auto& b : bridges) out.push_back(util::ip_text(b.ip) + (b.id ? " " + *b.id : ""));
  return out;
}

class HueDiscoveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("no_proxy", "127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4,localhost", 1);
    dir_ = new testing::TempDir();
    certs_ = new testing::hue::BridgeCertificates(testing::hue::make_bridge_certificates(dir_->path()));
    bridge_ = new testing::hue::FakeBridge(dir_->path(), certs_->bridge_cert, certs_->bridge_key,
                                           testing::hue::standard_fixture());
    discovery_ = new testing::hue::FakeDiscovery(dir_->path());
    tls_discovery_ = new testing::hue::FakeDiscovery(dir_->path(), certs_->local_cert, certs_->local_key);
    ssdp_ = new testing::hue::FakeSsdp(dir_->path());
  }
  static void TearDownTestSuite() {
    delete ssdp_;
    delete tls_discovery_;
    delete discovery_;
    delete bridge_;
    delete certs_;
    delete dir_;
  }
  void SetUp() override {
    ::setenv("QUORVANE_RELAY_TEST_HUE_HTTP_PORT", std::to_string(bridge_->http_port()).c_str(), 1);
    ::setenv("QUORVANE_RELAY_TEST_HUE_DISCOVERY_URL", discovery_->url().c_str(), 1);
    ::setenv("QUORVANE_RELAY_TEST_HUE_SSDP_TARGET", ssdp_->target().c_str(), 1);
    ::setenv("QUORVANE_RELAY_TEST_EXTRA_CA_FILE", certs_->ca.c_str(), 1);
    bridge_->reset();
    bridge_->script(json::object());
    bridge_->clear_requests();
    discovery_->answer(200, "[]");
    discovery_->clear_requests();
    ssdp_->script(json::object());
    ssdp_->clear_requests();
  }
  void TearDown() override {
    for (const char* name : {"QUORVANE_RELAY_TEST_HUE_HTTP_PORT", "QUORVANE_RELAY_TEST_HUE_DISCOVERY_URL",
                             "QUORVANE_RELAY_TEST_HUE_SSDP_TARGET", "QUORVANE_RELAY_TEST_EXTRA_CA_FILE"})
      ::unsetenv(name);
  }

  static DiscoveredBridge main_bridge() { return DiscoveredBridge{std::nullopt, ip("127.0.0.2")}; }
  // What a key request ends in: the key, or the error's message.
  static std::string key_outcome(const DiscoveredBridge& bridge = main_bridge()) {
    auto key = run_sync(bridge.pair());
    return key ? "key " + key->username : key.error().message();
  }
  static std::string id_outcome(std::string_view key, const DiscoveredBridge& bridge = main_bridge()) {
    auto id = run_sync(bridge.fetch_bridge_id(key));
    return id ? "id " + *id : id.error().message();
  }

  static testing::TempDir* dir_;
  static testing::hue::BridgeCertificates* certs_;
  static testing::hue::FakeBridge* bridge_;
  static testing::hue::FakeDiscovery* discovery_;
  static testing::hue::FakeDiscovery* tls_discovery_;
  static testing::hue::FakeSsdp* ssdp_;
};

testing::TempDir* HueDiscoveryTest::dir_ = nullptr;
testing::hue::BridgeCertificates* HueDiscoveryTest::certs_ = nullptr;
testing::hue::FakeBridge* HueDiscoveryTest::bridge_ = nullptr;
testing::hue::FakeDiscovery* HueDiscoveryTest::discovery_ = nullptr;
testing::hue::FakeDiscovery* HueDiscoveryTest::tls_discovery_ = nullptr;
testing::hue::FakeSsdp* HueDiscoveryTest::ssdp_ = nullptr;

TEST_F(HueDiscoveryTest, KeyRequestAsksUnderTheDeviceTypeUntilTheButtonIsPressed) {
  EXPECT_EQ(key_outcome(), "Button not pressed on bridge");
  bridge_->press_button();
  EXPECT_EQ(key_outcome(), std::string("key ") + kAppKey);

  auto requests = bridge_->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r["scheme"], "http");
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/api");
    EXPECT_EQ(r["body"], R"({"devicetype":"wyxxrgbd-uheeq#ohompq"})");
    EXPECT_EQ(testing::hue::recorded_header(r, "content-type"), "application/json");
    EXPECT_EQ(testing::hue::recorded_header(r, "host"), "127.0.0.2:" + std::to_string(bridge_->http_port()));
  }
}

TEST_F(HueDiscoveryTest, KeyRequestReadsOnlyTheFirstElementOfWhatTheBridgeSays) {
  const std::string long_text(600, 'd');
  struct Case {
    int status;
    std::string body;
    std::string outcome;
  };
  const Case cases[] = {
      {503, "busy", "Bridge error: Bridge returned 503 Service Unavailable: busy"},
      {404, "", "Bridge error: Bridge returned 404 Not Found: "},
      {500, std::string(600, 'x'), "Bridge error: Bridge returned 500 Internal Server Error: " + std::string(500, 'x') + "..."},
      {200, "[]", "Bridge error: Empty response from bridge"},
      {200, "[{}]", "Bridge error: Empty response from bridge"},
      {200, R"([{"error":{"type":7,"address":"/","description":"invalid value"}}])", "Bridge error: invalid value"},
      {200, R"([{"error":{"type":7,"description":")" + long_text + R"("}}])",
       "Bridge error: " + std::string(500, 'd') + "..."},
      {200, R"([{"error":{"type":101,"description":"x"}},{"success":{"username":"abc"}}])",
       "Button not pressed on bridge"},
      {200, R"([{"success":{"username":"abc"},"error":{"type":101,"description":"x"}}])", "key abc"},
      {200, R"([{"success":{"username":"abc","clientkey":"K"}},{"nonsense":1}])", "key abc"},
      {200, "not json", "Bridge error: Invalid response: expected ident at line 1 column 2"},
      {200, R"({"success":{"username":"abc"}})",
       "Bridge error: Invalid response: invalid type: map, expected a sequence at line 1 column 0"},
      {200, R"([{"error":{"type":-1,"description":"x"}}])",
       "Bridge error: Invalid response: invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {200, R"([{"success":{}}])", "Bridge error: Invalid response: missing field `username` at line 1 column 14"},
  };
  for (const auto& c : cases) {
    bridge_->script(json{{"POST /api", {{"status", c.status}, {"body", c.body}}}});
    EXPECT_EQ(key_outcome(), c.outcome) << c.body;
  }
}

TEST_F(HueDiscoveryTest, IdRequestCarriesTheKeyAsOneSegmentAndNeverShowsIt) {
  EXPECT_EQ(id_outcome(kAppKey), std::string("id ") + testing::hue::kConfigBridgeId);
  EXPECT_EQ(bridge_->requests().back()["path"], std::string("/api/") + kAppKey + "/config");
  EXPECT_TRUE(id_outcome("a/b c?").starts_with("Request failed: error decoding response body: "));
  EXPECT_EQ(bridge_->requests().back()["path"], "/api/a%2Fb%20c%3F/config");

  const std::string path = std::string("GET /api/") + kAppKey + "/config";
  struct Case {
    int status;
    std::string body;
    std::string outcome;
  };
  const Case cases[] = {
      {404, "{}", "Bridge error: Bridge returned error: 404 Not Found"},
      {200, R"({"name":"x","bridgeid":"001788FFFE000000","extra":[1]})", "id 001788FFFE000000"},
      {200, R"({"name":"x"})",
       "Request failed: error decoding response body: missing field `bridgeid` at line 1 column 12"},
      {200, R"({"bridgeid":7})",
       "Request failed: error decoding response body: invalid type: integer `7`, expected a string at line 1 column 13"},
      {200, "<html>", "Request failed: error decoding response body: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    bridge_->script(json{{path, {{"status", c.status}, {"body", c.body}}}});
    EXPECT_EQ(id_outcome(kAppKey), c.outcome) << c.body;
  }

  // Nothing listens on 127.0.0.4: the error keeps the URL with the key masked.
  const DiscoveredBridge nowhere{std::nullopt, ip("127.0.0.4")};
  auto refused = run_sync(nowhere.fetch_bridge_id("secret-key-1"));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<PairingError::RequestFailed>()) << refused.error().debug();
  EXPECT_NE(refused.error().debug().find("/api/***/config"), std::string::npos) << refused.error().debug();
  EXPECT_EQ(refused.error().debug().find("secret-key-1"), std::string::npos) << refused.error().debug();
  EXPECT_EQ(refused.error().message().find("secret-key-1"), std::string::npos);
  EXPECT_TRUE(key_outcome(nowhere).starts_with("Request failed: ")) << key_outcome(nowhere);
}

TEST_F(HueDiscoveryTest, NewRecordTakesTheFetchedIdElseDiscoverysWithOneTime) {
  const std::expected<std::string, PairingError> failed = std::unexpected(PairingError(PairingError::ButtonNotPressed{}));
  const DiscoveredBridge listed{"001788fffe123456", ip("fe80::1")};
  struct Case {
    const DiscoveredBridge& bridge;
    std::expected<std::string, PairingError> fetched;
    std::optional<std::string> id;
  };
  const Case cases[] = {{listed, std::string("ECB5FAFFFE0A1B2C"), "ECB5FAFFFE0A1B2C"},
                        {listed, failed, "001788fffe123456"},
                        {main_bridge(), failed, std::nullopt}};
  std::set<std::string> ids;
  for (const auto& c : cases) {
    const StoredBridge record = c.bridge.new_record("the-key", c.fetched);
    EXPECT_EQ(record.bridge_id, c.id);
    EXPECT_EQ(record.ip_address, c.bridge.ip);
    EXPECT_EQ(record.api_key, "the-key");
    EXPECT_EQ(record.last_connected_at, record.paired_at);
    EXPECT_EQ(record.id.size(), 21u);
    ids.insert(record.id);
  }
  EXPECT_EQ(ids.size(), 3u);
}

TEST_F(HueDiscoveryTest, TheServicesAddressEntriesComeFirstAndSsdpOnlyWithoutThem) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::string> found;
    bool searched;
  };
  ssdp_->script(json{{"answers", {datagram("HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.9:80/description.xml\r\n\r\n")}}});
  const Case cases[] = {
      {200,
       R"([{"id":"a1","internalipaddress":"192.168.1.10","port":443},{"id":"b2","internalipaddress":"bridge.local"},)"
       R"({"internalipaddress":"fe80::1"},{"id":null,"internalipaddress":"10.0.0.1"}])",
       {"192.168.1.10 a1", "fe80::1", "10.0.0.1"},
       false},
      {200, "[]", {"127.0.0.9"}, true},
      {429, R"([{"id":"a1","internalipaddress":"192.168.1.10"}])", {"127.0.0.9"}, true},
      {200, R"([{"id":"a1"}])", {"127.0.0.9"}, true},
      {200, R"([{"id":"a1","internalipaddress":"bridge.local"}])", {"127.0.0.9"}, true},
  };
  const BridgeDiscovery discovery(1s);
  for (const auto& c : cases) {
    discovery_->answer(c.status, c.body);
    ssdp_->clear_requests();
    auto found = run_sync(discovery.discover());
    ASSERT_TRUE(found) << found.error().report();
    EXPECT_EQ(addresses(*found), c.found) << c.body;
    EXPECT_EQ(ssdp_->requests().size(), c.searched ? 1u : 0u) << c.body;
  }
  EXPECT_EQ(discovery_->requests().back(), "GET /");

  // The service's own failures, for the record; discover goes on to SSDP with each.
  discovery_->answer(429, "[]");
  auto refused = run_sync(discovery.query_hue_endpoint());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Hue discovery endpoint returned error");
  discovery_->answer(200, R"([{"id":"a1"}])");
  auto unreadable = run_sync(discovery.query_hue_endpoint());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().chain(), (std::vector<std::string>{"Failed to parse Hue discovery response",
                                                                   "missing field `internalipaddress` at line 1 column 12"}));
  ::setenv("QUORVANE_RELAY_TEST_HUE_DISCOVERY_URL", "http://127.0.0.4:9/", 1);
  auto unreachable = run_sync(discovery.query_hue_endpoint());
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "Failed to query Hue discovery endpoint");
  auto fallback = run_sync(discovery.discover());
  ASSERT_TRUE(fallback);
  EXPECT_EQ(addresses(*fallback), std::vector<std::string>{"127.0.0.9"});

  // Over https the service's certificate must chain to the usual roots or the
  // extra CA. (A handshake with the fake service may take over a second on a
  // loaded machine.)
  const BridgeDiscovery over_https(10s);
  tls_discovery_->answer(200, R"([{"id":"t1","internalipaddress":"192.168.1.11"}])");
  ::setenv("QUORVANE_RELAY_TEST_HUE_DISCOVERY_URL", tls_discovery_->url().c_str(), 1);
  auto over_tls = run_sync(over_https.query_hue_endpoint());
  ASSERT_TRUE(over_tls) << over_tls.error().report();
  EXPECT_EQ(addresses(*over_tls), std::vector<std::string>{"192.168.1.11 t1"});
  ::unsetenv("QUORVANE_RELAY_TEST_EXTRA_CA_FILE");
  auto untrusted = run_sync(over_https.query_hue_endpoint());
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message(), "Failed to query Hue discovery endpoint");
}

TEST_F(HueDiscoveryTest, SsdpSendsTheSearchOnceAndKeepsEveryAnswerWithAnAddress) {
  ssdp_->script(json{{"answers",
                      {datagram("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=100\r\nlocation: http://192.168.1.20:80/description.xml\r\n\r\n"),
                       datagram("HTTP/1.1 200 OK\r\nLOCATION: http://bridge.local/description.xml\r\n\r\n"),
                       datagram("HTTP/1.1 200 OK\r\nLocation:  http://[fe80::1]:80/d.xml  \r\n"),
                       datagram("HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n"),
                       datagram("HTTP/1.1 200 OK\r\nLOCATION: not a url\r\nLOCATION: http://10.9.9.9/\r\n"),
                       json{{"hex", "ff fe 0d 0a 4c 4f 43 41 54 49 4f 4e 3a 20 68 74 74 70 3a 2f 2f 31 30 2e 30 2e 30 2e 37 2f 0d 0a"}},
                       datagram("HTTP/1.1 200 OK\nLOCATION: http://192.168.1.20:80/description.xml\n")}}});
  auto found = BridgeDiscovery::search_ssdp(1s);
  ASSERT_TRUE(found) << found.error().report();
  EXPECT_EQ(addresses(*found), (std::vector<std::string>{"192.168.1.20", "fe80::1", "10.0.0.7", "192.168.1.20"}));
  EXPECT_EQ(ssdp_->requests(), std::vector<std::string>{
                                   "M-SEARCH * HTTP/1.1\r\n"
                                   "HOST: 239.255.255.250:1900\r\n"
                                   "MAN: \"ssdp:discover\"\r\n"
                                   "MX: 3\r\n"
                                   "ST: urn:schemas-upnp-org:device:basic:1\r\n"
                                   "\r\n"});
}

TEST_F(HueDiscoveryTest, SsdpEndsAtItsDeadlineOrItsSixtyFourthBridge) {
  // An answer every half second never lets one wait run out: the deadline
  // (the time-out plus the MX of 3 s) ends the search.
  ssdp_->script(json{{"every", {{"seconds", 0.5}, {"count", 60}, {"text", "HTTP/1.1 200 OK\r\nLOCATION: http://10.1.1.1/\r\n"}}}});
  const auto start = std::chrono::steady_clock::now();
  auto streamed = BridgeDiscovery::search_ssdp(1s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(streamed) << streamed.error().report();
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 25s);  // the stream itself lasts 30 s
  EXPECT_FALSE(streamed->empty());
  EXPECT_LT(streamed->size(), 60u);

  json answers = json::array();
  for (int i = 0; i < 70; ++i) answers.push_back(datagram(fmt::format("HTTP/1.1 200 OK\r\nLOCATION: http://10.2.0.{}/\r\n", i)));
  ssdp_->script(json{{"answers", answers}});
  auto many = BridgeDiscovery::search_ssdp(10s);
  ASSERT_TRUE(many) << many.error().report();
  ASSERT_EQ(many->size(), 64u);
  EXPECT_EQ(util::ip_text(many->back().ip), "10.2.0.63");
}

TEST_F(HueDiscoveryTest, SsdpFailuresNameTheirStep) {
  auto zero = BridgeDiscovery::search_ssdp(0ms);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "Failed to set socket timeout");
  for (const char* target : {"nonsense", "127.0.0.1", "[::1]:1900", "127.0.0.1:70000", "bridge.local:1900"}) {
    ::setenv("QUORVANE_RELAY_TEST_HUE_SSDP_TARGET", target, 1);
    auto bad = BridgeDiscovery::search_ssdp(1s);
    ASSERT_FALSE(bad) << target;
    EXPECT_EQ(bad.error().chain(),
              (std::vector<std::string>{"Failed to parse SSDP multicast address", "invalid socket address syntax"}))
        << target;
  }
  EXPECT_TRUE(ssdp_->requests().empty());
}

TEST_F(HueDiscoveryTest, PairingReportsADiscoveryFailureByItsOutermostMessage) {
  testing::TempDir db;
  auto keys = run_sync(auth::KeyStore::open(db / "state.db"));
  ASSERT_TRUE(keys) << keys.error().report();
  const HueBridgeStore store(keys->pool());
  ::setenv("QUORVANE_RELAY_TEST_HUE_SSDP_TARGET", "nonsense", 1);
  auto failed = run_sync(store.pair(std::nullopt, 1s));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status(), 500u);
  EXPECT_EQ(failed.error().message(), "Discovery failed: Failed to parse SSDP multicast address");
  EXPECT_TRUE(bridge_->requests().empty());

  // Found by the service, refused by the bridge: nothing stored.
  discovery_->answer(200, R"([{"id":"x","internalipaddress":"127.0.0.2"}])");
  auto refused = run_sync(store.pair(std::nullopt, 1s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 428u);
  bridge_->press_button();
  auto paired = run_sync(store.pair(std::nullopt, 1s));
  ASSERT_TRUE(paired) << paired.error().message();
  EXPECT_EQ(paired->bridge_id, testing::hue::kConfigBridgeId);
  auto stored = run_sync(store.get_bridge());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->id, paired->id);
  EXPECT_EQ((*stored)->api_key, kAppKey);
}

TEST(HueSsdpLocationTest, TheFirstLocationLineNamesTheAddress) {
  struct Case {
    const char* answer;
    const char* address;  // "" for none
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.20:80/description.xml\r\n", "192.168.1.20"},
      {"location:http://192.168.1.21/", "192.168.1.21"},
      {"LoCaTiOn: \t https://[FE80::1]:443/x \t", "fe80::1"},
      {"LOCATION: http://127.1/", "127.0.0.1"},
      {"LOCATION: http://bridge.local/", ""},
      {"LOCATION: /description.xml", ""},
      {"LOCATION: http://bridge.local/\r\nLOCATION: http://192.168.1.20/", ""},
      {"X-LOCATION: http://192.168.1.20/", ""},
      {"LOCATION http://192.168.1.20/", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto found = ssdp_location_address(c.answer);
    EXPECT_EQ(found ? util::ip_text(*found) : "", c.address) << c.answer;
  }
}

}  // namespace
}  // namespace relay::plugins::hue
