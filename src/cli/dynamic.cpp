#include "cli/dynamic.hpp"

#include <memory>

#include <CLI/CLI.hpp>

#include "cli/args.hpp"

namespace relay::cli::dynamic {

Definition<DynamicCommand> DynamicCommand::define(CLI::App& root) {
  auto* app = root.add_subcommand("dynamic", "Manage dynamic relay pairing");
  app->require_subcommand(1);
  auto parsed = std::make_shared<DynamicPairCommand>();

  auto* pair = app->add_subcommand("pair", "Pair this relay with hosted Tamsek dynamic broker");
  pair->add_option("PAIRING_CODE", parsed->pairing_code, "Pairing code from Tamsek")
      ->type_name("")
      ->required();
  pair->add_option("--api-base-url", parsed->api_base_url, "Hosted Tamsek API base URL")
      ->type_name("API_BASE_URL")
      ->required();
  pair->add_option("--label", parsed->label, "Optional human-readable machine label")->type_name("LABEL");
  auto* format = args::add_choice(*pair, "--format", "FORMAT", "Output format", {"human", "json"},
                                  [parsed](std::size_t i) { parsed->format = static_cast<PairOutputFormat>(i); });
  args::show_default(format, "human");

  app->add_subcommand("status", "Show configured dynamic relay status");

  return {app, [app, pair, parsed]() -> DynamicCommand {
            if (app->got_subcommand(pair)) return {*parsed};
            return {Status{}};
          }};
}

}  // namespace relay::cli::dynamic
