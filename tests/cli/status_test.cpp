// `status` as a user runs it: the real program on a temporary home whose
// settings file and state database the test writes through the relay's own
// stores, both output forms compared whole or line by line.

#include <fstream>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/key_store.hpp"
#include "cli/run_binary.hpp"
#include "cli/serve.hpp"
#include "config/model.hpp"
#include "db/connection.hpp"
#include "json/reader.hpp"
#include "plugins/hue/pairing.hpp"
#include "support/files.hpp"
#include "support/keys.hpp"
#include "support/relay_server.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "util/ip.hpp"
#include "util/time.hpp"

namespace relay::testing {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using config::Config;
using plugins::hue::StoredBridge;
using Json = nlohmann::ordered_json;

util::UtcTime at(std::string_view text) { return util::parse_rfc3339(text).value(); }

// Whether something accepts connections on 127.0.0.1:port right now.
bool answers(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// The names `serve` would build for these settings, as the JSON form lists them.
Json plugin_names(const Config& c) {
  Json names = Json::array();
  for (const auto& plugin : cli::serve::plugins_for_config(c)) names.push_back(std::string(plugin->name()));
  return names;
}

// Settings whose API address answers nothing.
Config quiet() {
  Config c;
  c.server.port = free_port();
  return c;
}

// `status`, with `--format` when one is given.
RunResult status(const RelayHome& home, std::string_view format, const Env& extra = {}) {
  std::vector<std::string> args{"status"};
  if (!format.empty()) args.insert(args.end(), {"--format", std::string(format)});
  return run_relay(args, home.env(extra));
}

// The home's state database, created with its schema when missing.
auth::KeyStore keys(const RelayHome& home) { return run_sync(auth::KeyStore::open(home.state_db())).value(); }

void store_bridge(const RelayHome& home, StoredBridge bridge) {
  auto saved = run_sync(plugins::hue::HueBridgeStore(keys(home).pool()).save(std::move(bridge)));
  ASSERT_TRUE(saved) << saved.error().message();
}

// A row as another program may have left it.
void insert_bridge_row(const RelayHome& home, std::string_view values) {
  keys(home);
  auto c = db::Connection::open(home.state_db(), std::chrono::seconds(1)).value();
  auto done = c.exec(fmt::format(
      "INSERT INTO hue_bridge (id, ip_address, api_key, bridge_id, paired_at, last_connected_at) VALUES ({})",
      values));
  ASSERT_TRUE(done) << done.error().report();
}

TEST(StatusTest, FreshHomeCreatesItsFilesAndReportsTheDefaults) {
  RelayHome home;
  const bool listening = answers(8080);  // the default port; nothing of the tests' listens there
  auto human = status(home, "");  // the report for people by default
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.err, "");
  EXPECT_EQ(human.out, fmt::format(R"(Quorvane Relay 0.1.0

  Config:      {}
  State:       {}
  API:         127.0.0.1:8080 (http) — {}
  Plugins:     Audio         on
               Filesystem    on, waiting for a filesystem mount
               Hue           on
               Coding agent  on, waiting for a filesystem mount
               Shell         off
  Dynamic:     disabled
  Hue bridge:  not paired
  Keys:        0 active, 0 revoked
)",
                                   home.config_file().string(), home.state_db().string(),
                                   listening ? "listening" : "not listening"));
  EXPECT_EQ(slurp(home.config_file()), *config::to_text(Config::defaults()));
  EXPECT_TRUE(fs::is_regular_file(home.state_db()));

  // "plugins" is what `serve` builds for the defaults: Audio, and Hue once it joins.
  const Json names = plugin_names(Config::defaults());
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "Audio");
  std::string listed;
  for (const auto& name : names) listed += (listed.empty() ? "\n    " : ",\n    ") + name.dump();
  auto json = status(home, "json");
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out, fmt::format(R"({{
  "version": "0.1.0",
  "config_path": "{}",
  "config_error": null,
  "state_path": "{}",
  "host": "127.0.0.1",
  "port": 8080,
  "scheme": "http",
  "listening": {},
  "plugins": [{}
  ],
  "plugin_states": {{
    "audio": "on",
    "filesystem": "needs_mount",
    "hue": "on",
    "opencode_acp": "needs_mount",
    "shell": "off"
  }},
  "dynamic": {{
    "enabled": false,
    "workspace_id": null
  }},
  "hue_bridge": null,
  "keys": {{
    "active": 0,
    "revoked": 0
  }}
}}
)",
                                  home.config_file().string(), home.state_db().string(), listening, listed));
}

struct Case {
  std::string name;
  std::function<void(Config&)> settings;
  std::function<void(const RelayHome&)> setup;        // runs after the settings are written
  std::vector<std::string> lines;                     // runs of whole lines the report for people holds
  std::vector<std::pair<std::string, Json>> members;  // JSON pointer → value
};

TEST(StatusTest, EachSettingAndStoredRecordShowsInBothForms) {
  // Held open for the whole test; a connection lands in its backlog unaccepted.
  asio::io_context io;
  tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t open_port = listener.local_endpoint().port();
  TempDir mount_dir;

  const std::vector<Case> cases = {
      {"invalid settings are reported, not fatal", [](Config& c) { c.opencode_acp.max_sessions = 0; }, nullptr,
       {"  Config:      {config}\n"
        "               invalid (opencode_acp.max_sessions must be at least 1)\n"
        "  State:       {state}"},
       {{"/config_error", "opencode_acp.max_sessions must be at least 1"}}},
      {"mount-based kinds are off when disabled and wait for a mount when enabled",
       [](Config& c) {
         c.filesystem.enabled = false;
         c.opencode_acp.enabled = false;
         c.shell.enabled = true;
       },
       nullptr,
       {"  Plugins:     Audio         on\n"
        "               Filesystem    off\n"
        "               Hue           on\n"
        "               Coding agent  off\n"
        "               Shell         on, waiting for a filesystem mount"},
       {{"/plugin_states",
         {{"audio", "on"}, {"filesystem", "off"}, {"hue", "on"}, {"opencode_acp", "off"}, {"shell", "needs_mount"}}},
        {"/config_error", nullptr}}},
      {"one mount turns every enabled mount-based kind on",
       [&](Config& c) {
         c.filesystem.mounts = {{"docs", mount_dir.path(), true}};
         c.opencode_acp.enabled = false;
         c.shell.enabled = true;
         c.audio.enabled = false;
       },
       nullptr,
       {"  Plugins:     Audio         off\n"
        "               Filesystem    on\n"
        "               Hue           on\n"
        "               Coding agent  off\n"
        "               Shell         on"},
       {{"/plugin_states",
         {{"audio", "off"}, {"filesystem", "on"}, {"hue", "on"}, {"opencode_acp", "off"}, {"shell", "on"}}}}},
      {"a disabled link with a workspace id",
       [](Config& c) { c.dynamic.workspace_id = "ws_7"; }, nullptr, {"  Dynamic:     disabled"},
       {{"/dynamic", {{"enabled", false}, {"workspace_id", "ws_7"}}}}},
      {"an enabled link without a workspace", [](Config& c) { c.dynamic.enabled = true; }, nullptr,
       {"  Dynamic:     enabled, no workspace paired"},
       {{"/dynamic", {{"enabled", true}, {"workspace_id", nullptr}}}}},
      {"an enabled link with a workspace",
       [](Config& c) {
         c.dynamic.enabled = true;
         c.dynamic.workspace_id = "ws_7";
       },
       nullptr, {"  Dynamic:     enabled, workspace ws_7"},
       {{"/dynamic", {{"enabled", true}, {"workspace_id", "ws_7"}}}}},
      {"an IPv6 host without brackets", [](Config& c) { c.server.host = "::1"; }, nullptr,
       {"  API:         ::1:{port} (http) — not listening"}, {{"/host", "::1"}, {"/listening", false}}},
      {"one TLS path is not enough for https",
       [](Config& c) { c.server.tls_cert_path = "/etc/relay/cert.pem"; }, nullptr,
       {"  API:         127.0.0.1:{port} (http) — not listening"}, {{"/scheme", "http"}}},
      {"a host name that does not resolve is not listening",
       [](Config& c) { c.server.host = "no-such-host.invalid"; }, nullptr,
       {"  API:         no-such-host.invalid:{port} (http) — not listening"},
       {{"/host", "no-such-host.invalid"}, {"/listening", false}}},
      {"both TLS paths give https; the probe is a plain connection to a listener",
       [&](Config& c) {
         c.server.port = open_port;
         c.server.tls_cert_path = "/etc/relay/cert.pem";
         c.server.tls_key_path = "/etc/relay/key.pem";
       },
       nullptr, {"  API:         127.0.0.1:{port} (https) — listening"},
       {{"/port", open_port}, {"/scheme", "https"}, {"/listening", true}}},
      {"a bridge with its id",
       nullptr,
       [](const RelayHome& home) {
         store_bridge(home,
             StoredBridge{"abcdefghijklmnopqrstu", util::parse_ip_literal("fd00:0:0::17").value(), "app-key",
                          "ECB5FAFFFE0A1B2C", at("2025-03-01T18:04:05.25Z"), at("2025-03-02T07:00:00Z")});
       },
       {"  Hue bridge:  fd00::17 (ECB5FAFFFE0A1B2C)"},
       {{"/hue_bridge",
         {{"ip_address", "fd00::17"},
          {"bridge_id", "ECB5FAFFFE0A1B2C"},
          {"paired_at", "2025-03-01T18:04:05.250Z"},
          {"last_connected_at", "2025-03-02T07:00:00Z"}}}}},
      {"a bridge without id, never connected",
       nullptr,
       [](const RelayHome& home) {
         store_bridge(home, StoredBridge{"abcdefghijklmnopqrstu",
                                                                   util::parse_ip_literal("192.168.1.20").value(),
                                                                   "app-key", std::nullopt,
                                                                   at("2025-03-01T18:04:05.123456789Z"), std::nullopt});
       },
       {"  Hue bridge:  192.168.1.20 (unknown)"},
       {{"/hue_bridge",
         {{"ip_address", "192.168.1.20"},
          {"bridge_id", nullptr},
          {"paired_at", "2025-03-01T18:04:05.123456789Z"},
          {"last_connected_at", nullptr}}}}},
      {"every binding counts once, by its revocation time",
       nullptr,
       [](const RelayHome& home) {
         auto store = keys(home);
         ASSERT_TRUE(run_sync(store.create_key_binding("laptop", new_public_key())));
         ASSERT_TRUE(run_sync(store.create_key_binding("desktop", new_public_key())));
         auto gone = run_sync(store.create_key_binding("old phone", new_public_key())).value();
         ASSERT_TRUE(run_sync(store.revoke_key_binding(gone.binding.id)).value());
         // Imported, revoked, imported again: one of each.
         auto first = run_sync(store.import_key_binding("ops", "relay_same", new_public_key())).value();
         ASSERT_TRUE(run_sync(store.revoke_key_binding(first.id)).value());
         ASSERT_TRUE(run_sync(store.import_key_binding("ops", "relay_same", new_public_key())));
       },
       {"  Keys:        3 active, 2 revoked"}, {{"/keys", {{"active", 3}, {"revoked", 2}}}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayHome home;
    Config settings = quiet();
    if (c.settings) c.settings(settings);
    home.write_config(settings);
    if (c.setup) c.setup(home);

    auto fill = [&](std::string text) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"{config}", home.config_file().string()},
                              {"{state}", home.state_db().string()},
                              {"{port}", std::to_string(settings.server.port)}}) {
        for (auto i = text.find(from); i != std::string::npos; i = text.find(from, i)) text.replace(i, from.size(), to);
      }
      return text;
    };
    auto human = status(home, "human");
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.err, "");
    EXPECT_TRUE(human.out.starts_with("Quorvane Relay 0.1.0\n\n  Config:      ")) << human.out;
    for (const auto& line : c.lines) EXPECT_NE(human.out.find("\n" + fill(line) + "\n"), std::string::npos) << human.out;

    auto json = status(home, "json");
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, "");
    Json report = Json::parse(json.out);
    for (const auto& [pointer, value] : c.members) EXPECT_EQ(report.at(Json::json_pointer(pointer)), value) << pointer;
    // Always the names `serve` builds, the kinds whose state is on.
    EXPECT_EQ(report.at("plugins"), plugin_names(settings));
  }
}

TEST(StatusTest, AMountAddedByConfigTurnsTheFilesystemOn) {
  RelayHome home;
  home.write_config(quiet());
  TempDir work;
  auto added = run_relay_in(work.path().string(), {"config", "mount", "add", "docs", "."}, home.env());
  ASSERT_EQ(added.status, 0) << added.err;

  auto human = status(home, "human");
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_NE(human.out.find("\n               Filesystem    on\n"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("\n               Coding agent  on\n"), std::string::npos) << human.out;
  EXPECT_EQ(human.out.find("invalid"), std::string::npos) << human.out;
  auto json = Json::parse(status(home, "json").out);
  EXPECT_EQ(json.at("plugin_states").at("filesystem"), "on");
  EXPECT_NE(std::find(json.at("plugins").begin(), json.at("plugins").end(), "Filesystem"), json.at("plugins").end());
}

TEST(StatusTest, AFolderNameThatIsNotUnicodeIsWrittenLossilyInBothForms) {
  RelayHome home;
  const fs::path base = home.root() / "conf\xFFig";
  fs::create_directories(base);
  const Env env{{"XDG_CONFIG_HOME", base.string()}};
  const std::string shown = (home.root() / "conf\xEF\xBF\xBDig" / "quorvane-relay").string();

  auto human = status(home, "human", env);
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_NE(human.out.find("\n  Config:      " + shown + "/config.json\n  State:       " + shown + "/state.db\n"),
            std::string::npos)
      << human.out;
  auto json = status(home, "json", env);
  ASSERT_EQ(json.status, 0) << json.err;
  auto report = Json::parse(json.out);
  EXPECT_EQ(report.at("config_path"), shown + "/config.json");
  EXPECT_EQ(report.at("state_path"), shown + "/state.db");
  EXPECT_TRUE(fs::is_regular_file(base / "quorvane-relay" / "config.json"));  // the real folder was used
}

TEST(StatusTest, AFailedReadPrintsNothingAndEndsWithTheError) {
  struct Failure {
    std::string name;
    std::function<void(const RelayHome&)> setup;
    std::string error;  // the start of standard error
  };
  const std::vector<Failure> failures = {
      {"a newer settings version",
       [](const RelayHome& home) {
         Config c;
         c.version = 3;
         home.write_config(c);
       },
       "Error: config version 3 was written by a newer quorvane-relay; this one reads up to 2\n"},
      {"settings that are not JSON",
       [](const RelayHome& home) {
         fs::create_directories(home.config_dir());
         std::ofstream(home.config_file()) << "{\"version\": ";
       },
       "Error: Failed to parse config file: "},
      {"a folder where the database belongs",
       [](const RelayHome& home) { fs::create_directories(home.state_db()); },
       "Error: Failed to connect to SQLite database"},
      {"a stored bridge address that is no IP address",
       [](const RelayHome& home) { insert_bridge_row(home, "'id', 'hue-bridge.local', 'k', NULL, '2025-03-01T18:04:05Z', NULL"); },
       "Error: Stored Hue bridge address is not an IP address: "},
      {"a stored bridge row that does not read",
       [](const RelayHome& home) { insert_bridge_row(home, "'id', '10.0.0.2', 'k', NULL, 'yesterday', NULL"); },
       "Error: Hue bridge store failed: "},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    RelayHome home;
    f.setup(home);
    for (const char* format : {"human", "json"}) {
      auto r = status(home, format);
      EXPECT_EQ(r.status, 1) << format;
      EXPECT_EQ(r.out, "") << format;
      EXPECT_TRUE(r.err.starts_with(f.error)) << format << ": " << r.err;
    }
  }
}

}  // namespace
}  // namespace relay::testing
