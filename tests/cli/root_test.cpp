#include "cli/root.hpp"

#include <gtest/gtest.h>

namespace relay::cli {
namespace {

std::variant<Cli, Cli::Exit> parse(std::vector<std::string> args) { return Cli::parse_args(std::move(args)); }

// The parsed command; the test stops when the parse chose none or another.
template <class T>
T command_of(std::vector<std::string> args) {
  auto result = parse(args);
  if (auto* exit = std::get_if<Cli::Exit>(&result)) {
    throw std::runtime_error(fmt::format("parse ended with {}: {}", exit->status, exit->err));
  }
  auto* command = std::get_if<T>(&std::get<Cli>(result).command);
  if (command == nullptr) throw std::runtime_error("another command was chosen");
  return *command;
}

int exit_status(std::vector<std::string> args) {
  auto result = parse(std::move(args));
  auto* exit = std::get_if<Cli::Exit>(&result);
  return exit == nullptr ? -1 : exit->status;
}

TEST(CliParse, ServeOptions) {
  auto none = command_of<serve::ServeCommand>({"serve"});
  EXPECT_FALSE(none.host);
  EXPECT_FALSE(none.port);
  auto both = command_of<serve::ServeCommand>({"serve", "--host", "0.0.0.0", "--port=08081"});
  EXPECT_EQ(both.host, "0.0.0.0");
  EXPECT_EQ(both.port, 8081);
  EXPECT_EQ(command_of<serve::ServeCommand>({"serve", "--port", "65535"}).port, 65535);
  EXPECT_EQ(command_of<serve::ServeCommand>({"serve", "--port", "0"}).port, 0);
  for (const char* bad : {"65536", "-1", "+1", "1e3", "0x10", "", "8080 ", "٣"}) {
    EXPECT_EQ(exit_status({"serve", "--port", bad}), 2) << bad;
  }
}

TEST(CliParse, HelpVersionAndUsageStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
    std::string text;
  };
  const Case cases[] = {
      {{}, 2, false, "Usage: quorvane-relay [OPTIONS] SUBCOMMAND"},
      {{"--version"}, 0, true, "quorvane-relay 0.1.0\n"},
      {{"serve", "--help"}, 0, true, "Port to listen on"},
      {{"help", "hue", "light"}, 0, true, "Usage: quorvane-relay hue light"},
      {{"key", "help", "create"}, 0, true, "Read the Tamsek public key from stdin without prompting"},
      {{"help", "nothing"}, 2, false, "unrecognized subcommand 'nothing'"},
      {{"key"}, 2, false, "Usage: quorvane-relay key"},
      {{"config", "mount"}, 2, false, "Usage: quorvane-relay config mount"},
      {{"--help"}, 0, true, "config                      Read and change relay settings. With no subcommand in a terminal, opens an editor\n"},
      {{"config", "set", "--help"}, 0, true, "opencode_acp.max_sessions      Most coding agents running at once."},
      {{"config", "get", "Server.port"}, 2, false,
       "possible values: hue.enabled, filesystem.enabled, opencode_acp.enabled, audio.enabled, shell.enabled, "
       "server.host, server.port, server.allowed_origins, server.tls_cert_path, server.tls_key_path, "
       "opencode_acp.agent, opencode_acp.opencode.command, opencode_acp.opencode.args, opencode_acp.omp.command, "
       "opencode_acp.omp.args, opencode_acp.max_sessions, audio.max_clip_bytes, audio.max_concurrent_clips\n"},
      {{"key", "--version"}, 2, false, "--version"},
      {{"serve", "status"}, 2, false, "status"},
      {{"status", "--format", "JSON"}, 2, false, "possible values: human, json"},
      {{"serve", "\xff"}, 2, false, "invalid UTF-8"},
  };
  for (const Case& c : cases) {
    auto result = parse(c.args);
    auto* exit = std::get_if<Cli::Exit>(&result);
    ASSERT_NE(exit, nullptr) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(exit->status, c.status) << c.text;
    const std::string& shown = c.on_stdout ? exit->out : exit->err;
    const std::string& other = c.on_stdout ? exit->err : exit->out;
    EXPECT_NE(shown.find(c.text), std::string::npos) << shown;
    EXPECT_EQ(other, "");
  }
}

TEST(CliParse, KeyCommand) {
  auto create = command_of<keys::KeysCommand>({"key", "create", "--public-key-stdin"});
  auto* c = std::get_if<keys::KeysCommand::Create>(&create.subcommand);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->public_key_stdin);
  EXPECT_FALSE(c->name);
  EXPECT_EQ(c->format, "table");

  auto named = command_of<keys::KeysCommand>({"key", "create", "-n", " laptop ", "-f", "JSON"});
  c = std::get_if<keys::KeysCommand::Create>(&named.subcommand);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, " laptop ");
  EXPECT_EQ(c->format, "JSON");  // free text: only "json" selects JSON, later

  auto revoke = command_of<keys::KeysCommand>({"key", "revoke", "abc"});
  ASSERT_TRUE(std::holds_alternative<keys::KeysCommand::Revoke>(revoke.subcommand));
  EXPECT_EQ(std::get<keys::KeysCommand::Revoke>(revoke.subcommand).id, "abc");

  EXPECT_EQ(exit_status({"key", "revoke"}), 2);
  EXPECT_EQ(exit_status({"key", "create"}), 2);
}

TEST(CliParse, DynamicCommand) {
  auto pair = command_of<dynamic::DynamicCommand>(
      {"dynamic", "pair", " CODE ", "--api-base-url", "https://x.example", "--format", "json"});
  auto* p = std::get_if<dynamic::DynamicPairCommand>(&pair.subcommand);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pairing_code, " CODE ");
  EXPECT_EQ(p->api_base_url, "https://x.example");
  EXPECT_FALSE(p->label);
  EXPECT_EQ(p->format, dynamic::PairOutputFormat::json);

  auto status = command_of<dynamic::DynamicCommand>({"dynamic", "status"});
  EXPECT_TRUE(std::holds_alternative<dynamic::DynamicCommand::Status>(status.subcommand));

  EXPECT_EQ(exit_status({"dynamic", "pair", "CODE", "--api-base-url", "u", "--format", "HUMAN"}), 2);
}

TEST(CliParse, HueCommand) {
  auto light = command_of<hue::HueCommand>(
      {"hue", "light", "7", "--on", "--brightness", "0.5", "--rgb", " 255 , +0,007", "--transition", "2"});
  auto* l = std::get_if<hue::HueCommand::Light>(&light.subcommand);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->options.id, "7");
  EXPECT_TRUE(l->options.on);
  EXPECT_FALSE(l->options.off);
  EXPECT_EQ(l->options.brightness, 0.5f);
  EXPECT_EQ(l->options.rgb, (hue::Rgb{255, 0, 7}));
  EXPECT_EQ(l->options.transition, 2.0f);
  EXPECT_FALSE(l->options.kelvin);

  auto pair = command_of<hue::HueCommand>({"hue", "pair", "--ip", "fe80::1", "--attempts", "0"});
  auto* p = std::get_if<hue::HueCommand::Pair>(&pair.subcommand);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->options.ip->to_string(), "fe80::1");
  EXPECT_EQ(p->options.attempts, 0);
  EXPECT_EQ(p->options.format, OutputFormat::human);
  EXPECT_EQ(std::get<hue::HueCommand::Pair>(command_of<hue::HueCommand>({"hue", "pair"}).subcommand).options.attempts, 6);

  auto group = command_of<hue::HueCommand>({"hue", "group", "3", "off"});
  ASSERT_TRUE(std::holds_alternative<hue::HueCommand::Group>(group.subcommand));
  EXPECT_EQ(std::get<hue::HueCommand::Group>(group.subcommand).state, OnOff::off);
  auto lights = command_of<hue::HueCommand>({"hue", "lights", "--format", "json"});
  EXPECT_EQ(std::get<hue::HueCommand::Lights>(lights.subcommand).format, OutputFormat::json);

  for (std::vector<std::string> bad : {
           std::vector<std::string>{"hue", "--format", "json", "lights"},
           {"hue", "light", "1", "--kelvin", "70000"},
           {"hue", "light", "1", "--kelvin", "3000", "--rgb", "1,2,3"},
           {"hue", "light", "1", "--on", "--on"},
           {"hue", "light", "1", "--brightness", "bright"},
           {"hue", "pair", "--attempts", "256"},
           {"hue", "pair", "--ip", "bridge.local"},
           {"hue", "pair", "--ip", "192.168.1.2:80"},
           {"hue", "pair", "--ip", "[::1]"},
           {"hue", "all", "ON"},
           {"hue", "group", "3"},
       }) {
    EXPECT_EQ(exit_status(bad), 2) << bad[1] << " " << bad.back();
  }
  EXPECT_EQ(std::get<hue::HueCommand::Light>(
                command_of<hue::HueCommand>({"hue", "light", "1", "--kelvin", "9000"}).subcommand)
                .options.kelvin,
            9000);
}

TEST(CliParse, ConfigCommand) {
  EXPECT_FALSE(command_of<config::ConfigCommand>({"config"}).subcommand);

  auto set = command_of<config::ConfigCommand>({"config", "set", "server.tls_key_path", ""});
  ASSERT_TRUE(set.subcommand);
  auto* s = std::get_if<config::ConfigSubcommand::Set>(&set.subcommand->value);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->key, config::keys::ConfigKey::ServerTlsKeyPath);
  EXPECT_EQ(s->value, "");

  auto enable = command_of<config::ConfigCommand>({"config", "enable", "opencode_acp"});
  EXPECT_EQ(std::get<config::ConfigSubcommand::Enable>(enable.subcommand->value).plugin, plugins::PluginKind::opencode_acp);

  auto mount = command_of<config::ConfigCommand>({"config", "mount", "add", "src", "./src", "--read-only"});
  auto& m = std::get<config::ConfigSubcommand::Mount>(mount.subcommand->value).command;
  auto* add = std::get_if<config::MountCommand::Add>(&m.subcommand);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->name, "src");
  EXPECT_EQ(add->path, "./src");
  EXPECT_TRUE(add->read_only);

  auto path = command_of<config::ConfigCommand>({"config", "path"});
  EXPECT_TRUE(std::holds_alternative<config::ConfigSubcommand::Path>(path.subcommand->value));

  for (std::vector<std::string> bad : {
           std::vector<std::string>{"config", "get", "server.nope"},
           {"config", "enable", "Shell"},
           {"config", "set", "server.port"},
           {"config", "mount", "add", "src", ""},
           {"config", "show", "--format", "table"},
       }) {
    EXPECT_EQ(exit_status(bad), 2) << bad[1] << " " << bad.back();
  }
}

TEST(DefaultLogFilter, DependsOnTheCommandWithoutRustLog) {
  ::unsetenv("RUST_LOG");
  auto serve = default_log_filter(serve::ServeCommand{});
  EXPECT_TRUE(serve.enabled(log::Level::info, "anything"));
  EXPECT_FALSE(serve.enabled(log::Level::debug, "anything"));
  auto status = default_log_filter(status::StatusCommand{});
  EXPECT_TRUE(status.enabled(log::Level::warn, "anything"));
  EXPECT_FALSE(status.enabled(log::Level::info, "anything"));

  ::setenv("RUST_LOG", "debug", 1);
  EXPECT_TRUE(default_log_filter(status::StatusCommand{}).enabled(log::Level::debug, "quorvane_relay"));
  ::setenv("RUST_LOG", "debug,=", 1);  // invalid: the default applies
  EXPECT_FALSE(default_log_filter(status::StatusCommand{}).enabled(log::Level::info, "quorvane_relay"));
  ::unsetenv("RUST_LOG");
}

}  // namespace
}  // namespace relay::cli
