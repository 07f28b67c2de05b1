#include "cli/hue/hue_cli.hpp"

#include "auth/key_store.hpp"
#include "support/run.hpp"
#include "util/ip.hpp"

namespace relay::testing {

void HueCliTest::SetUpTestSuite() {
  dir_ = new TempDir();
  certs_ = new hue::BridgeCertificates(hue::make_bridge_certificates(dir_->path()));
  bridges_ = new hue::BridgePair(hue::start_bridge_pair(dir_->path(), *certs_, hue::standard_fixture()));
  discovery_ = new hue::FakeDiscovery(dir_->path());
  ssdp_ = new hue::FakeSsdp(dir_->path());
}

void HueCliTest::TearDownTestSuite() {
  delete ssdp_;
  delete discovery_;
  delete bridges_;
  delete certs_;
  delete dir_;
}

void HueCliTest::SetUp() {
  for (const auto* b : {&main(), &other()}) {
    b->reset();
    b->script(nlohmann::json::object());
    b->clear_requests();
  }
  discovery_->answer(200, "[]");
  discovery_->clear_requests();
  ssdp_->script(nlohmann::json::object());
  ssdp_->clear_requests();
}

Env HueCliTest::env() const {
  return home_.env({
      {"no_proxy", "127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4,localhost"},
      {"QUORVANE_RELAY_TEST_EXTRA_CA_FILE", certs_->ca.string()},
      {"QUORVANE_RELAY_TEST_HUE_HTTPS_PORT", std::to_string(main().port())},
      {"QUORVANE_RELAY_TEST_HUE_HTTP_PORT", std::to_string(main().http_port())},
      {"QUORVANE_RELAY_TEST_HUE_DISCOVERY_URL", discovery_->url()},
      {"QUORVANE_RELAY_TEST_HUE_SSDP_TARGET", ssdp_->target()},
  });
}

RunResult HueCliTest::hue(std::vector<std::string> args, const std::string& input) const {
  args.insert(args.begin(), "hue");
  return run_relay_with_input(args, input, env(), 60);
}

plugins::hue::StoredBridge HueCliTest::record(std::string_view ip, std::optional<std::string> bridge_id,
                                              std::optional<util::UtcTime> last_seen) {
  return plugins::hue::StoredBridge{"stored-record-id-0001", util::parse_ip_literal(ip).value(), hue::kAppKey,
                                    std::move(bridge_id), util::parse_rfc3339(kEarlier).value(), last_seen};
}

void HueCliTest::store(plugins::hue::StoredBridge bridge) const {
  auto keys = run_sync(auth::KeyStore::open(home_.state_db()));
  ASSERT_TRUE(keys) << keys.error().report();
  auto saved = run_sync(plugins::hue::HueBridgeStore(keys->pool()).save(std::move(bridge)));
  ASSERT_TRUE(saved) << saved.error().message();
}

std::optional<plugins::hue::StoredBridge> HueCliTest::stored() const {
  auto keys = run_sync(auth::KeyStore::open(home_.state_db()));
  EXPECT_TRUE(keys) << keys.error().report();
  if (!keys) return std::nullopt;
  auto bridge = run_sync(plugins::hue::HueBridgeStore(keys->pool()).get_bridge());
  EXPECT_TRUE(bridge) << bridge.error().message();
  return bridge ? *bridge : std::nullopt;
}

namespace {

// "METHOD path" of each request to the resource side, with " body" after it
// when `bodies` and the request had one.
std::vector<std::string> resource_side(const hue::FakeBridge& bridge, bool bodies) {
  std::vector<std::string> out;
  for (const auto& r : bridge.requests()) {
    if (r["scheme"] != "https") continue;
    std::string line = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
    if (bodies && !r["body"].get<std::string>().empty()) line += " " + r["body"].get<std::string>();
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace

std::vector<std::string> HueCliTest::resource_requests(const hue::FakeBridge& bridge) {
  return resource_side(bridge, false);
}

std::vector<std::string> HueCliTest::exchanges(const hue::FakeBridge& bridge) { return resource_side(bridge, true); }

}  // namespace relay::testing
