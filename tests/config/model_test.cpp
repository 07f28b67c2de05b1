#include "config/model.hpp"

#include <gtest/gtest.h>

namespace relay::config {
namespace {

constexpr std::string_view kDefaultText = R"({
  "version": 2,
  "server": {
    "host": "127.0.0.1",
    "port": 8080,
    "allowed_origins": [
      "http://localhost:8081",
      "https://app.tamsek.com",
      "https://quorvane.com"
    ],
    "tls_cert_path": null,
    "tls_key_path": null
  },
  "hue": {
    "enabled": true
  },
  "filesystem": {
    "enabled": true,
    "mounts": []
  },
  "opencode_acp": {
    "enabled": true,
    "agent": "opencode",
    "opencode": {
      "command": "opencode",
      "args": [
        "acp"
      ]
    },
    "omp": {
      "command": "omp",
      "args": [
        "acp"
      ]
    },
    "max_sessions": 32
  },
  "dynamic": {
    "enabled": false,
    "api_base_url": null,
    "websocket_url": null,
    "relay_identity_id": null,
    "connection_id": null,
    "workspace_id": null,
    "machine_id": null,
    "private_key_path": null
  },
  "audio": {
    "enabled": true,
    "max_clip_bytes": 16777216,
    "max_concurrent_clips": 8
  },
  "shell": {
    "enabled": false
  }
})";

TEST(ConfigText, DefaultsWriteExactlyAndReadBack) {
  auto text = to_text(Config::defaults());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kDefaultText);
  auto back = from_text(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Config::defaults());
}

TEST(ConfigText, NonDefaultValuesRoundTrip) {
  Config c;
  c.server.tls_cert_path = "/etc/cert \"x\".pem";
  c.server.allowed_origins.clear();
  c.filesystem.mounts.push_back({"docs", "/srv/docs", true});
  c.opencode_acp.agent = AgentKind::Omp;
  c.dynamic.enabled = true;
  c.dynamic.machine_id = "machine_\xC3\xA9";
  auto back = from_text(*to_text(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(ConfigText, EmptyObjectReadsAsDefaultsOfVersionZero) {
  auto c = from_text("{}");
  ASSERT_TRUE(c);
  Config expected = Config::defaults();
  expected.version = 0;
  EXPECT_EQ(*c, expected);
}

TEST(ConfigText, MissingMembersTakeDefaultsAndUnknownOnesAreSkipped) {
  auto c = from_text(R"({"version": 2, "junk": {"a": [1]}, "server": {"x": 1},
      "filesystem": {"mounts": [{"name": "docs", "path": "/d", "extra": true}, ["w", "/w", true]]},
      "opencode_acp": {"opencode": {"command": "oc"}}, "dynamic": {"enabled": true, "workspace_id": null}})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->server, ServerConfig{});
  ASSERT_EQ(c->filesystem.mounts.size(), 2u);
  EXPECT_FALSE(c->filesystem.mounts[0].read_only);
  EXPECT_EQ(c->filesystem.mounts[1], (FilesystemMountConfig{"w", "/w", true}));
  EXPECT_EQ(c->opencode_acp.opencode.args, std::vector<std::string>{"acp"});
  EXPECT_TRUE(c->dynamic.enabled);
  auto empty_origins = from_text(R"({"server": {"allowed_origins": []}})");
  EXPECT_TRUE(empty_origins->server.allowed_origins.empty());
}

TEST(ConfigText, RefusalsCarryTheReaderMessage) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"server": null})", "invalid type: null, expected struct ServerConfig at line 1 column 15"},
      {R"({"server": {"port": 65536}})", "invalid value: integer `65536`, expected u16 at line 1 column 25"},
      {R"({"server": {"port": -1}})", "invalid value: integer `-1`, expected u16 at line 1 column 22"},
      {R"({"server": {"port": 80.5}})", "invalid type: floating point `80.5`, expected u16 at line 1 column 24"},
      {R"({"filesystem": {"mounts": [{"path": "/x"}]}})", "missing field `name` at line 1 column 41"},
      {R"({"filesystem": {"mounts": [["docs"]]}})",
       "invalid length 1, expected struct FilesystemMountConfig with 3 elements at line 1 column 35"},
      {R"({"hue": [true, false]})", "trailing characters at line 1 column 16"},
      {R"({"opencode_acp": {"agent": "OpenCode"}})",
       "unknown variant `OpenCode`, expected `opencode` or `omp` at line 1 column 38"},
      {R"({"opencode_acp": {"omp": {"args": []}}})", "missing field `command` at line 1 column 37"},
      {R"({"version": 1, "version": 2})", "duplicate field `version` at line 1 column 24"},
      {R"({"version": 2} x)", "trailing characters at line 1 column 16"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n  \"version\": \"two\"\n}", "invalid type: string \"two\", expected u32 at line 2 column 18"},
      {R"({"audio": {"max_clip_bytes": 18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 49"},
  };
  for (const auto& c : cases) {
    auto r = from_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(ConfigText, NullOnlyForOptionalMembers) {
  EXPECT_TRUE(from_text(R"({"server": {"tls_cert_path": null}})"));
  EXPECT_FALSE(from_text(R"({"hue": {"enabled": null}})"));
  EXPECT_FALSE(from_text(R"({"filesystem": {"mounts": null}})"));
}

#ifndef _WIN32
TEST(ConfigText, PathThatIsNotUnicodeCannotBeWritten) {
  Config c;
  c.server.tls_key_path = std::filesystem::path("/tmp/\xff");
  auto text = to_text(c);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
}
#endif

TEST(AgentKind, ParsesOnlyItsTexts) {
  EXPECT_EQ(*agent_kind_from_str("opencode"), AgentKind::Opencode);
  EXPECT_EQ(*agent_kind_from_str("omp"), AgentKind::Omp);
  EXPECT_EQ(agent_kind_from_str("OpenCode").error().message(), "'OpenCode' is not an agent; use opencode or omp");
  EXPECT_FALSE(agent_kind_from_str(" omp"));
  EXPECT_EQ(debug_name(AgentKind::Omp), "Omp");
}

}  // namespace
}  // namespace relay::config
