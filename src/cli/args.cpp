#include "cli/args.hpp"

#include "util/decimal.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace relay::cli::args {

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  auto value = util::parse_u64(text);
  if (!value || *value > max) return std::nullopt;
  return value;
}

CLI::Option* add_value(CLI::App& app, const std::string& name, const std::string& value_name,
                       const std::string& help, Reader read) {
  bool positional = !name.starts_with("-");
  std::string shown = positional ? fmt::format("<{}>", value_name) : fmt::format("{} <{}>", name, value_name);
  CLI::Option* option = app.add_option_function<std::string>(
      name,
      [read = std::move(read), shown](const std::string& value) {
        if (auto reason = read(value)) {
          throw CLI::ValidationError(fmt::format("invalid value '{}' for '{}': {}", value, shown, *reason));
        }
      },
      help);
  option->type_name(positional ? "" : value_name);
  if (positional) option->required();
  return option;
}

CLI::Option* add_choice(CLI::App& app, const std::string& name, const std::string& value_name,
                        const std::string& help, std::vector<std::string> values,
                        std::function<void(std::size_t)> store) {
  std::string listed = fmt::format("{}", fmt::join(values, ", "));
  CLI::Option* option = add_value(
      app, name, value_name, help,
      [values, listed, store = std::move(store)](const std::string& text) -> std::optional<std::string> {
        for (std::size_t i = 0; i < values.size(); ++i) {
          if (text == values[i]) {
            store(i);
            return std::nullopt;
          }
        }
        return fmt::format("possible values: {}", listed);
      });
  bool positional = !name.starts_with("-");
  option->type_name(fmt::format("{}{{{}}}", positional ? "" : value_name + ":", fmt::join(values, ",")));
  return option;
}

CLI::Option* add_output_format(CLI::App& app, OutputFormat& out, const std::string& help) {
  auto* option = add_choice(app, "--format", "FORMAT", help, {"human", "json"},
                            [&out](std::size_t i) { out = static_cast<OutputFormat>(i); });
  show_default(option, "human");
  return option;
}

CLI::Option* add_on_off(CLI::App& app, const std::string& name, const std::string& value_name,
                        const std::string& help, OnOff& out) {
  return add_choice(app, name, value_name, help, {"on", "off"},
                    [&out](std::size_t i) { out = static_cast<OnOff>(i); });
}

CLI::Option* add_flag(CLI::App& app, const std::string& name, bool& out, const std::string& help) {
  CLI::Option* option = app.add_flag(name, out, help);
  option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return option;
}

void show_default(CLI::Option* option, const std::string& text) { option->default_str(text); }

}  // namespace relay::cli::args
