#include "cli/root.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "task_log.hpp"
#include "tls.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace relay::cli {
namespace {

constexpr const char* kProgram = "quorvane-relay";
constexpr const char* kDescription = "Quorvane Relay - Connect hosted Tamsek to local capabilities";


// The root parser with every command on it. Options write into storage owned
// by the command definitions, so this lives for the whole parse.
struct Root {
  CLI::App app{kDescription, kProgram};
  std::vector<CLI::App*> commands;                // in CliCommand order
  std::vector<std::function<CliCommand()>> parsed;  // the same order
  struct HelpCommand {
    CLI::App* app;
    std::vector<std::string> names;
  };
  std::deque<HelpCommand> helps;  // stable addresses: options write into `names`

  template <class Command>
  void add() {
    auto definition = Command::define(app);
    commands.push_back(definition.app);
    parsed.push_back([get = std::move(definition.parsed)]() -> CliCommand { return get(); });
  }

  // A generated `help` under every node that has subcommands.
  void add_help_commands(CLI::App& node) {
    auto children = node.get_subcommands([](CLI::App*) { return true; });
    if (children.empty()) return;
    for (CLI::App* child : children) add_help_commands(*child);
    auto* help = node.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    auto& entry = helps.emplace_back(HelpCommand{help, {}});
    help->add_option("COMMAND", entry.names, "The subcommand whose help to print")->type_name("COMMAND");
  }

  Root() {
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", fmt::format("{} {}", kProgram, RELAY_VERSION), "Print version");
    app.require_subcommand(1);
    add<serve::ServeCommand>();
    add<keys::KeysCommand>();
    add<dynamic::DynamicCommand>();
    add<hue::HueCommand>();
    add<status::StatusCommand>();
    add<config::ConfigCommand>();
    add_help_commands(app);
  }
};

// "quorvane-relay key create" for the node `create`.
std::string full_name(const CLI::App* node) {
  std::string name;
  for (; node != nullptr; node = node->get_parent()) name = name.empty() ? node->get_name() : node->get_name() + " " + name;
  return name;
}

std::string help_text(const CLI::App* node) {
  return node->get_formatter()->make_help(node, full_name(node), CLI::AppFormatMode::Normal);
}

// The innermost command the parse reached.
const CLI::App* deepest(const CLI::App& root) {
  const CLI::App* node = &root;
  for (auto subs = node->get_subcommands(); !subs.empty(); subs = node->get_subcommands()) node = subs.front();
  return node;
}

Cli::Exit usage_error(const CLI::App* node, std::string_view message) {
  std::string usage = CLI::Formatter().make_usage(node, full_name(node));
  return {2, "", fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message, usage)};
}

// `help [COMMAND...]`: the help of the named command, on standard output.
Cli::Exit run_help(const Root::HelpCommand& help) {
  const CLI::App* target = help.app->get_parent();
  for (const std::string& name : help.names) {
    auto found = target->get_subcommands([&](const CLI::App* s) { return s->get_name() == name; });
    if (found.empty()) return usage_error(target, fmt::format("unrecognized subcommand '{}'", name));
    target = found.front();
  }
  return {0, help_text(target), ""};
}

void write_all(std::FILE* stream, std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

boost::asio::awaitable<Status> dispatch(serve::ServeCommand command) {
  RELAY_INFO("quorvane_relay", "Quorvane Relay starting...");
  co_return co_await serve::ServeCommand::run(std::move(command));
}

boost::asio::awaitable<Status> dispatch(keys::KeysCommand command) {
  co_return co_await keys::KeysCommand::run(std::move(command));
}

boost::asio::awaitable<Status> dispatch(dynamic::DynamicCommand command) {
  if (auto* pair = std::get_if<dynamic::DynamicPairCommand>(&command.subcommand)) {
    co_return co_await dynamic::DynamicPairCommand::run(std::move(*pair));
  }
  co_return co_await dynamic::print_status();
}

boost::asio::awaitable<Status> dispatch(hue::HueCommand command) {
  co_return co_await hue::HueCommand::run(std::move(command));
}

boost::asio::awaitable<Status> dispatch(status::StatusCommand command) {
  co_return co_await status::StatusCommand::run(std::move(command));
}

boost::asio::awaitable<Status> dispatch(config::ConfigCommand command) {
  co_return co_await config::ConfigCommand::run(std::move(command));
}

}  // namespace

std::variant<Cli, Cli::Exit> Cli::parse_args(std::vector<std::string> args) {
  Root root;
  for (const std::string& arg : args) {
    if (!util::is_valid_utf8(arg)) return usage_error(&root.app, "invalid UTF-8 was detected in one or more arguments");
  }
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return Exit{0, help_text(deepest(root.app)), ""};
  } catch (const CLI::CallForAllHelp&) {
    return Exit{0, help_text(deepest(root.app)), ""};
  } catch (const CLI::CallForVersion& e) {
    return Exit{0, fmt::format("{}\n", e.what()), ""};
  } catch (const CLI::RequiredError& e) {
    const CLI::App* node = deepest(root.app);
    if (auto left = root.app.remaining(true); !left.empty()) {
      return usage_error(node, fmt::format("unexpected argument '{}' found", left.front()));
    }
    if (node->get_require_subcommand_min() > 0 && node->get_subcommands().empty()) {
      return Exit{2, "", help_text(node)};  // a command that needs a subcommand, given none
    }
    return usage_error(node, e.what());
  } catch (const CLI::ParseError& e) {
    return usage_error(deepest(root.app), e.what());
  }

  const CLI::App* node = deepest(root.app);
  for (const auto& help : root.helps) {
    if (help.app == node) return run_help(help);
  }
  for (std::size_t i = 0; i < root.commands.size(); ++i) {
    if (root.app.got_subcommand(root.commands[i])) return Cli{root.parsed[i]()};
  }
  return Exit{2, "", help_text(&root.app)};  // not reached: a subcommand is required
}

log::Filter default_log_filter(const CliCommand& command) {
  if (const char* text = std::getenv("RUST_LOG")) {
    if (auto filter = log::Filter::parse(text)) return *std::move(filter);
  }
  bool serving = std::holds_alternative<serve::ServeCommand>(command);
  return log::Filter::at_least(serving ? log::Level::info : log::Level::warn);
}

boost::asio::awaitable<Status> run(CliCommand command) {
  co_return co_await std::visit([](auto& c) { return dispatch(std::move(c)); }, command);
}

boost::asio::awaitable<int> async_main(std::vector<std::string> args) {
  tls::install_default_crypto_provider();

  auto parsed = Cli::parse_args(std::move(args));
  if (auto* exit = std::get_if<Cli::Exit>(&parsed)) {
    write_all(stdout, exit->out);
    write_all(stderr, exit->err);
    co_return exit->status;
  }
  Cli cli = std::get<Cli>(std::move(parsed));

  const char* no_color = std::getenv("NO_COLOR");
  log::init(default_log_filter(cli.command), !(no_color != nullptr && *no_color != '\0'));
  util::set_fallback_task_reporter(&log::task_failed);

  auto result = co_await run(std::move(cli.command));
  if (result) co_return 0;
  std::fflush(stdout);
  write_all(stderr, fmt::format("Error: {}\n", result.error().report()));
  co_return 1;
}

}  // namespace relay::cli
