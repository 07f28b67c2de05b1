#pragma once
// Typed arguments for the command-line parser. Values are read by our own
// strict rules, not the parser's: a refused value is a parse error (status 2)
// that names the argument, the value and the reason.

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/mod.hpp"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace relay::cli::args {

// A whole number in ASCII digits only (no sign, spaces, base prefix, fraction
// or exponent; leading zeros allowed) that is at most `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

// Reads one value: an error message, or nothing when the value was taken.
using Reader = std::function<std::optional<std::string>(const std::string& value)>;

// An option ("--name", long form only) or, for a name without dashes, a
// required positional, whose single value goes through `read`.
CLI::Option* add_value(CLI::App& app, const std::string& name, const std::string& value_name,
                       const std::string& help, Reader read);

// A value that must be one of `values`, exactly; `store` gets its index.
CLI::Option* add_choice(CLI::App& app, const std::string& name, const std::string& value_name,
                        const std::string& help, std::vector<std::string> values,
                        std::function<void(std::size_t)> store);

// A whole number from 0 to the largest value of T.
template <std::unsigned_integral T>
CLI::Option* add_number(CLI::App& app, const std::string& name, const std::string& value_name,
                        const std::string& help, std::optional<T>& out) {
  return add_value(app, name, value_name, help, [&out](const std::string& text) -> std::optional<std::string> {
    auto n = parse_decimal(text, std::numeric_limits<T>::max());
    if (!n) return "expected a whole number from 0 to " + std::to_string(std::numeric_limits<T>::max());
    out = static_cast<T>(*n);
    return std::nullopt;
  });
}

// "--format FORMAT": "human" (the default) or "json".
CLI::Option* add_output_format(CLI::App& app, OutputFormat& out, const std::string& help = "");

// An on/off value: "on" or "off".
CLI::Option* add_on_off(CLI::App& app, const std::string& name, const std::string& value_name,
                        const std::string& help, OnOff& out);

// A flag ("--name", no value) that may be given at most once.
CLI::Option* add_flag(CLI::App& app, const std::string& name, bool& out, const std::string& help);

// Marks an option as shown with `text` for its default in the help.
void show_default(CLI::Option* option, const std::string& text);

}  // namespace relay::cli::args
