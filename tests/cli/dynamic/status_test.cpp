// The report of `dynamic status`, built from a `dynamic` section.
#include "cli/dynamic/status.hpp"

#include <gtest/gtest.h>

#include "json/bind.hpp"

namespace relay::cli::dynamic {
namespace {

config::DynamicConfig complete() {
  return {.enabled = true,
          .api_base_url = "https://api.example.com/",
          .websocket_url = "wss://broker.example.com/ws",
          .relay_identity_id = "rid_1",
          .connection_id = "conn_1",
          .workspace_id = "ws_1",
          .machine_id = "machine_1",
          .private_key_path = "/nowhere/dynamic-relay-ed25519.key"};
}

TEST(DynamicStatusReport, ShowsEveryIdentifierAndNeverThePath) {
  EXPECT_EQ(json::to_compact(status_report(complete())),
            R"({"enabled":true,"configured":true,"api_base_url":"https://api.example.com/",)"
            R"("websocket_url":"wss://broker.example.com/ws","workspace_id":"ws_1","connection_id":"conn_1",)"
            R"("relay_identity_id":"rid_1","machine_id":"machine_1","private_key_configured":true})");
  EXPECT_EQ(json::to_compact(status_report({})),
            R"({"enabled":false,"configured":false,"api_base_url":null,"websocket_url":null,"workspace_id":null,)"
            R"("connection_id":null,"relay_identity_id":null,"machine_id":null,"private_key_configured":false})");
}

TEST(DynamicStatusReport, ConfiguredNeedsTheLinkOnAndEverySettingPresent) {
  using D = config::DynamicConfig;
  struct Case {
    const char* what;
    void (*change)(D&);
    bool configured;
  } cases[] = {
      {"complete", [](D&) {}, true},
      {"disabled", [](D& d) { d.enabled = false; }, false},
      {"no websocket_url", [](D& d) { d.websocket_url.reset(); }, false},
      {"no api_base_url", [](D& d) { d.api_base_url.reset(); }, false},
      {"no relay_identity_id", [](D& d) { d.relay_identity_id.reset(); }, false},
      {"no connection_id", [](D& d) { d.connection_id.reset(); }, false},
      {"no workspace_id", [](D& d) { d.workspace_id.reset(); }, false},
      {"no machine_id", [](D& d) { d.machine_id.reset(); }, false},
      {"no private_key_path", [](D& d) { d.private_key_path.reset(); }, false},
      {"empty texts count as present", [](D& d) { d.workspace_id = ""; d.machine_id = ""; }, true},
  };
  for (const auto& c : cases) {
    D d = complete();
    c.change(d);
    auto report = status_report(d);
    EXPECT_EQ(report["configured"], c.configured) << c.what;
    EXPECT_EQ(report["private_key_configured"], d.private_key_path.has_value()) << c.what;
  }
}

}  // namespace
}  // namespace relay::cli::dynamic
