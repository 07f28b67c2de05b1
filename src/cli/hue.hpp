#pragma once
// The `hue` command: pair the Hue bridge, inspect and switch its lights.
//
// Every subcommand works on the state database's one stored bridge through the
// Hue plugin's store, client, discovery and views; everything it prints,
// refusals included, goes to standard output. The application key is never
// printed. The bodies are in cli/hue/: pair, status (with unpair), lights,
// groups (with scenes).

#include <array>
#include <chrono>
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
#include "plugins/hue/client.hpp"
#include "plugins/hue/discovery.hpp"
#include "plugins/hue/pairing.hpp"

namespace relay::cli::hue {

// The waits of `hue pair`; the command line always uses these defaults.
struct PairTiming {
  std::chrono::milliseconds discovery_timeout{5000};
  std::chrono::milliseconds retry_wait{5000};  // between two key requests
};

struct HuePairCommand {
  std::optional<boost::asio::ip::address> ip;  // --ip; discovery runs without it
  std::uint8_t attempts = 6;                    // --attempts
  OutputFormat format = OutputFormat::human;

  // Chooses the bridge (the address given, else discovery's, asking when it
  // finds several), waits for Enter after the link-button press, pairs, stores
  // the new record in place of any earlier one and reports it. Nothing is
  // stored when a step fails.
  boost::asio::awaitable<Status> run(const plugins::hue::HueBridgeStore& store, PairTiming timing = {}) const;
  // Up to `attempts` key requests (0 counts as 1), `wait` apart while the bridge
  // says the button was not pressed; any other failure ends at once. Then the
  // bridge's id, asked once; the record is not stored.
  boost::asio::awaitable<Result<plugins::hue::StoredBridge>> pair_with_retries(
      const plugins::hue::DiscoveredBridge& bridge, std::chrono::milliseconds wait) const;
  // The stored record for people, or as one compact JSON line; never the key
  // or the last contact.
  Status report(const plugins::hue::StoredBridge& bridge) const;
};

// "192.168.1.20 (001788fffe123456)", or the address alone without an id.
std::string describe(const plugins::hue::DiscoveredBridge& bridge);

using Rgb = std::array<std::uint8_t, 3>;  // red, green, blue

struct HueLightCommand {
  std::string id;
  bool on = false;
  bool off = false;
  std::optional<float> brightness;
  std::optional<std::uint16_t> kelvin;
  std::optional<Rgb> rgb;
  std::optional<float> transition;  // seconds

  // Without a change (`--transition` alone is none) shows the light. A change is
  // validated before the store is read; without --on or --off the light's on
  // state is read first and sent with it. Then the light is read and shown.
  boost::asio::awaitable<Status> run(const plugins::hue::HueBridgeStore& store) const;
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

  // Opens the state database and runs the chosen subcommand on its stored bridge.
  static boost::asio::awaitable<relay::Status> run(HueCommand command);

  // The stored record and a probe of the bridge (each request bounded by
  // `timeout`); a bridge that answers gets its contact time recorded, while the
  // report shows the time stored before. Nothing paired: {"paired":false} as
  // JSON, an error for people.
  static boost::asio::awaitable<relay::Status> status(const plugins::hue::HueBridgeStore& store, OutputFormat format,
                                                      std::chrono::milliseconds timeout =
                                                          plugins::hue::kBridgeRequestTimeout);
  // Forgets the stored bridge; says so when there was none. Sends nothing.
  static boost::asio::awaitable<relay::Status> unpair(const plugins::hue::HueBridgeStore& store);

  // Every light in the bridge's order.
  static boost::asio::awaitable<relay::Status> lights(const plugins::hue::HueBridgeStore& store, OutputFormat format);
  // Switches every light; fails after the report when one refused.
  static boost::asio::awaitable<relay::Status> all(const plugins::hue::HueBridgeStore& store, OnOff state);

  // Rooms, then zones, in the bridge's order.
  static boost::asio::awaitable<relay::Status> groups(const plugins::hue::HueBridgeStore& store, OutputFormat format);
  // Switches the room or zone named by its id or its grouped light's id.
  static boost::asio::awaitable<relay::Status> group(const plugins::hue::HueBridgeStore& store, std::string id,
                                                     OnOff state);
  // JSON in the bridge's order; for people under their room's or zone's name.
  static boost::asio::awaitable<relay::Status> scenes(const plugins::hue::HueBridgeStore& store, OutputFormat format);
  // Recalls the scene and shows the state it reads back.
  static boost::asio::awaitable<relay::Status> scene(const plugins::hue::HueBridgeStore& store, std::string id);
};

// What the subcommands that need a bridge answer when none is stored.
inline constexpr std::string_view kNotPaired = "No Hue bridge is paired. Run `quorvane-relay hue pair` first.";

// A client for the stored bridge; kNotPaired without one, the store's errors
// unchanged. Writes and sends nothing.
boost::asio::awaitable<Result<plugins::hue::HueClient>> connect(const plugins::hue::HueBridgeStore& store);

// A fraction as a whole percentage, the f32 product with 100 rounded half to even ("50", "13").
std::string percent(float fraction);

// "R,G,B", each an unsigned 8-bit decimal (white space around it, leading zeros
// and one "+" allowed); otherwise "expected R,G,B with each value 0-255".
Result<Rgb> parse_rgb(std::string_view text);

// A number as a 32-bit float: optional sign, digits with an optional point and
// exponent, or inf/infinity/nan (any case); nothing else.
std::optional<float> parse_f32(std::string_view text);

}  // namespace relay::cli::hue
