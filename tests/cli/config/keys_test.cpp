#include "cli/config/keys.hpp"

#include <gtest/gtest.h>

namespace relay::cli::config::keys {
namespace {

using relay::config::Config;
using K = ConfigKey;

// One typed text for one key: the value text it leaves, or the exact refusal.
struct SetCase {
  ConfigKey key;
  std::string typed;
  std::string value;        // when accepted
  std::string refusal = "";  // when refused
};

void check(const SetCase& c) {
  Config config;
  config.server.tls_cert_path = "/before/cert.pem";  // so that a refusal visibly keeps it
  const Config before = config;
  auto result = c.key.set(config, c.typed);
  if (c.refusal.empty()) {
    ASSERT_TRUE(result) << c.key.name() << " '" << c.typed << "': " << result.error().report();
    EXPECT_EQ(c.key.value(config), c.value) << c.key.name() << " '" << c.typed << "'";
    // Only the key's field changed: putting the old value back gives the old settings.
    Config restored = config;
    ASSERT_TRUE(c.key.set(restored, c.key.value(before)));
    EXPECT_EQ(restored, before) << c.key.name();
  } else {
    ASSERT_FALSE(result) << c.key.name() << " '" << c.typed << "'";
    EXPECT_EQ(result.error().message(), c.refusal);
    EXPECT_TRUE(result.error().causes().empty());
    EXPECT_EQ(config, before) << c.key.name();
  }
}

TEST(ConfigKeySet, Switches) {
  const SetCase cases[] = {
      {K::ShellEnabled, "true", "true"},
      {K::ShellEnabled, "  on\t", "true"},
      {K::ShellEnabled, "ON", "true"},
      {K::HueEnabled, "Off", "false"},
      {K::HueEnabled, "false", "false"},
      {K::AudioEnabled, "\u00a0off\u3000", "false"},  // Unicode white space is trimmed
      {K::ShellEnabled, "TRUE", "", "shell.enabled is on or off; 'TRUE' is neither"},
      {K::ShellEnabled, " yes ", "", "shell.enabled is on or off; 'yes' is neither"},
      {K::FilesystemEnabled, "  ", "", "filesystem.enabled is on or off; '' is neither"},
      {K::OpencodeAcpEnabled, "1", "", "opencode_acp.enabled is on or off; '1' is neither"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ConfigKeySet, WholeNumbers) {
  const std::string port = "server.port takes a whole number; ";
  const std::string clips = "audio.max_clip_bytes takes a whole number; ";
  const SetCase cases[] = {
      {K::ServerPort, "+8080", "8080"},
      {K::ServerPort, " 0009 ", "9"},
      {K::ServerPort, "65535", "65535"},
      {K::ServerPort, "0", "0"},
      {K::OpencodeAcpMaxSessions, "0", "0"},  // the range is the validation's business
      {K::ServerPort, "65536", "", port + "'65536' is not one (number too large to fit in target type)"},
      {K::AudioMaxClipBytes, "18446744073709551615", "18446744073709551615"},
      {K::AudioMaxClipBytes, "18446744073709551616", "",
       clips + "'18446744073709551616' is not one (number too large to fit in target type)"},
      {K::AudioMaxClipBytes, "99999999999999999999x", "",
       clips + "'99999999999999999999x' is not one (number too large to fit in target type)"},
      {K::AudioMaxClipBytes, "1x9", "", clips + "'1x9' is not one (invalid digit found in string)"},
      {K::AudioMaxConcurrentClips, " -3 ", "",
       "audio.max_concurrent_clips takes a whole number; '-3' is not one (invalid digit found in string)"},
      {K::ServerPort, "80 80", "", port + "'80 80' is not one (invalid digit found in string)"},
      {K::ServerPort, "+", "", port + "'+' is not one (invalid digit found in string)"},
      {K::ServerPort, "++1", "", port + "'++1' is not one (invalid digit found in string)"},
      {K::ServerPort, "0x50", "", port + "'0x50' is not one (invalid digit found in string)"},
      {K::ServerPort, "   ", "", port + "'' is not one (cannot parse integer from empty string)"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ConfigKeySet, TextsListsPathsAndTheAgent) {
  const SetCase cases[] = {
      {K::ServerHost, "  0.0.0.0 ", "0.0.0.0"},
      {K::ServerHost, "", ""},
      {K::OpencodeAcpOmpCommand, " /opt/omp bin ", "/opt/omp bin"},
      {K::ServerAllowedOrigins, " https://a.example , ,https://b.example,", "https://a.example,https://b.example"},
      {K::ServerAllowedOrigins, " , ", ""},
      {K::ServerAllowedOrigins, "", ""},
      {K::OpencodeAcpOpencodeArgs, "acp, --verbose ", "acp,--verbose"},
      {K::ServerTlsCertPath, "  ", ""},
      {K::ServerTlsKeyPath, " relative/key.pem ", "relative/key.pem"},  // neither checked nor made absolute
      {K::OpencodeAcpAgent, " omp ", "omp"},
      {K::OpencodeAcpAgent, "opencode", "opencode"},
      {K::OpencodeAcpAgent, "OpenCode", "", "opencode_acp.agent: 'OpenCode' is not an agent; use opencode or omp"},
      {K::OpencodeAcpAgent, "  ", "", "opencode_acp.agent: '' is not an agent; use opencode or omp"},
  };
  for (const auto& c : cases) check(c);

  Config c;
  ASSERT_TRUE(ConfigKey(K::ServerTlsCertPath).set(c, "  "));
  EXPECT_FALSE(c.server.tls_cert_path);
  ASSERT_TRUE(ConfigKey(K::ServerAllowedOrigins).set(c, ""));
  EXPECT_TRUE(c.server.allowed_origins.empty());
}

TEST(ConfigKeyReset, EveryKeyFromAChangedConfig) {
  Config changed;
  changed.hue.enabled = changed.filesystem.enabled = changed.opencode_acp.enabled = changed.audio.enabled = false;
  changed.shell.enabled = true;
  changed.server = {"0.0.0.0", 1, {}, "/c.pem", "/k.pem"};
  changed.opencode_acp.agent = relay::config::AgentKind::Omp;
  changed.opencode_acp.opencode = {"oc", {}};
  changed.opencode_acp.omp = {"o", {"x", "y"}};
  changed.opencode_acp.max_sessions = 0;
  changed.audio.max_clip_bytes = changed.audio.max_concurrent_clips = 0;
  changed.filesystem.mounts = {{"docs", "/docs", true}};
  changed.dynamic.enabled = true;

  const std::string defaults[] = {
      "true", "true", "true", "true", "false", "127.0.0.1", "8080",
      "http://localhost:8081,https://app.tamsek.com,https://quorvane.com", "", "", "opencode", "opencode", "acp",
      "omp", "acp", "32", "16777216", "8"};
  Config all = changed;
  for (std::size_t i = 0; i < ConfigKey::ALL.size(); ++i) {
    ConfigKey key = ConfigKey::ALL[i];
    Config one = changed;
    key.reset(one);
    EXPECT_EQ(key.value(one), defaults[i]) << key.name();
    EXPECT_NE(key.value(changed), defaults[i]) << key.name() << " was not changed";
    for (ConfigKey other : ConfigKey::ALL)
      if (other != key) {
        EXPECT_EQ(other.value(one), other.value(changed)) << key.name() << " touched " << other.name();
      }
    key.reset(all);
  }
  // Mounts and the broker link have no key and stay.
  Config expected = Config::defaults();
  expected.filesystem.mounts = changed.filesystem.mounts;
  expected.dynamic = changed.dynamic;
  EXPECT_EQ(all, expected);
}

TEST(ConfigKeyTables, NamesSectionsAndOrder) {
  std::vector<std::string_view> names;
  for (ConfigKey key : ConfigKey::ALL) {
    names.push_back(key.name());
    EXPECT_FALSE(key.description().empty());
    EXPECT_EQ(key.plugin().has_value(), key.section() == Section::Plugins) << key.name();
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "hue.enabled", "filesystem.enabled", "opencode_acp.enabled", "audio.enabled",
                       "shell.enabled", "server.host", "server.port", "server.allowed_origins",
                       "server.tls_cert_path", "server.tls_key_path", "opencode_acp.agent",
                       "opencode_acp.opencode.command", "opencode_acp.opencode.args", "opencode_acp.omp.command",
                       "opencode_acp.omp.args", "opencode_acp.max_sessions", "audio.max_clip_bytes",
                       "audio.max_concurrent_clips"}));
  EXPECT_EQ(ConfigKey(K::ShellEnabled).plugin(), plugins::PluginKind::shell);
  EXPECT_EQ(ConfigKey(K::OpencodeAcpEnabled).plugin(), plugins::PluginKind::opencode_acp);
  EXPECT_EQ(ConfigKey(K::OpencodeAcpMaxSessions).description(),
            "Most coding agents running at once. Sessions stay open until closed. At least 1.");

  struct Expected {
    Section section;
    std::string_view title;
    std::vector<ConfigKey> keys;
  };
  const Expected sections[] = {
      {Section::Plugins, "Plugins", {K::HueEnabled, K::FilesystemEnabled, K::OpencodeAcpEnabled, K::AudioEnabled,
                                     K::ShellEnabled}},
      {Section::Mounts, "Mounts", {}},
      {Section::Server, "Server", {K::ServerHost, K::ServerPort, K::ServerAllowedOrigins, K::ServerTlsCertPath,
                                   K::ServerTlsKeyPath}},
      {Section::CodingAgent, "Coding agent", {K::OpencodeAcpAgent, K::OpencodeAcpOpencodeCommand,
                                              K::OpencodeAcpOpencodeArgs, K::OpencodeAcpOmpCommand,
                                              K::OpencodeAcpOmpArgs, K::OpencodeAcpMaxSessions}},
      {Section::Audio, "Audio", {K::AudioMaxClipBytes, K::AudioMaxConcurrentClips}},
      {Section::Dynamic, "Dynamic", {}},
  };
  ASSERT_EQ(Section::ALL.size(), std::size(sections));
  for (std::size_t i = 0; i < Section::ALL.size(); ++i) {
    EXPECT_EQ(Section::ALL[i], sections[i].section);
    EXPECT_EQ(Section::ALL[i].title(), sections[i].title);
    EXPECT_EQ(Section::ALL[i].keys(), sections[i].keys) << sections[i].title;
  }
}

TEST(ConfigKeyValue, RoundTripsWhatSetCanProduce) {
  Config c;
  c.server.allowed_origins = {"a", "b c"};
  c.server.tls_key_path = "/k ey.pem";
  c.opencode_acp.omp.args = {};
  for (ConfigKey key : ConfigKey::ALL) {
    Config again = c;
    ASSERT_TRUE(key.set(again, key.value(c))) << key.name();
    EXPECT_EQ(again, c) << key.name();
  }
  // What set cannot produce does not come back: blanks around a text, an element with a comma.
  c.server.host = " spaced ";
  c.opencode_acp.opencode.args = {"a,b"};
  Config again = c;
  ASSERT_TRUE(ConfigKey(K::ServerHost).set(again, ConfigKey(K::ServerHost).value(c)));
  ASSERT_TRUE(ConfigKey(K::OpencodeAcpOpencodeArgs).set(again, ConfigKey(K::OpencodeAcpOpencodeArgs).value(c)));
  EXPECT_EQ(again.server.host, "spaced");
  EXPECT_EQ(again.opencode_acp.opencode.args, (std::vector<std::string>{"a", "b"}));
}

TEST(ParseSwitchAndAgent, ReadTrimmedWords) {
  EXPECT_EQ(parse_switch("x.enabled", " oN "), true);
  EXPECT_EQ(parse_switch("x.enabled", "False").error().message(), "x.enabled is on or off; 'False' is neither");
  EXPECT_EQ(parse_agent("k", " omp"), relay::config::AgentKind::Omp);
  EXPECT_EQ(parse_agent("k", "pi").error().message(), "k: 'pi' is not an agent; use opencode or omp");
}

}  // namespace
}  // namespace relay::cli::config::keys
