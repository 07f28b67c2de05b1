#pragma once
// The `hue` command: pair the Hue bridge, inspect and switch its lights.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "cli/command.hpp"
#include "cli/mod.hpp"
#include "error.hpp"

namespace relay::cli::hue {

struct HuePairCommand {
  std::optional<boost::asio::ip::address> ip;  // --ip; discovery runs without it
  std::uint8_t attempts = 6;                    // --attempts
  OutputFormat format = OutputFormat::human;
};

using Rgb = std::array<std::uint8_t, 3>;  // red, green, blue

struct HueLightCommand {
  std::string id;
  bool on = false;
  bool off = false;
  std::optional<float> brightness;
  std::optional<std::uint16_t> kelvin;
  std::optional<Rgb> rgb;
  std::optional<float> transition;  // seconds
};

struct HueCommand {
  struct Pair { HuePairCommand options; };
  struct Status { OutputFormat format = OutputFormat::human; };
  struct Unpair {};
  struct Lights { OutputFormat format = OutputFormat::human; };
  struct Light { HueLightCommand options; };
  struct All { OnOff state = OnOff::on; };
  struct Groups { OutputFormat format = OutputFormat::human; };
  struct Group { std::string id; OnOff state = OnOff::on; };
  struct Scenes { OutputFormat format = OutputFormat::human; };
  struct Scene { std::string id; };
  std::variant<Pair, Status, Unpair, Lights, Light, All, Groups, Group, Scenes, Scene> subcommand;

  // Adds `hue` ("Manage the paired Hue Bridge and its lights") with its required subcommand.
  static Definition<HueCommand> define(CLI::App& root);

  // Runs the chosen subcommand on the state database.
  static boost::asio::awaitable<relay::Status> run(HueCommand command);
};

// "R,G,B", each an unsigned 8-bit decimal (white space around it, leading zeros
// and one "+" allowed); otherwise "expected R,G,B with each value 0-255".
Result<Rgb> parse_rgb(std::string_view text);

// A number as a 32-bit float: optional sign, digits with an optional point and
// exponent, or inf/infinity/nan (any case); nothing else.
std::optional<float> parse_f32(std::string_view text);

}  // namespace relay::cli::hue
