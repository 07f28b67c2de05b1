#include "cli/hue.hpp"

#include <cmath>
#include <cstdlib>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/args.hpp"
#include "util/ip.hpp"
#include "util/quote.hpp"

namespace relay::cli::hue {
namespace {

args::Reader float_reader(std::optional<float>& out) {
  return [&out](const std::string& text) -> std::optional<std::string> {
    auto value = parse_f32(text);
    if (!value) return "invalid float literal";
    out = *value;
    return std::nullopt;
  };
}

struct Parsed {
  HuePairCommand pair;
  HueCommand::Status status;
  HueCommand::Lights lights;
  HueLightCommand light;
  HueCommand::All all;
  HueCommand::Groups groups;
  HueCommand::Group group;
  HueCommand::Scenes scenes;
  HueCommand::Scene scene;
};

}  // namespace

Result<Rgb> parse_rgb(std::string_view text) {
  auto refused = [] { return fail("expected R,G,B with each value 0-255"); };
  Rgb rgb{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t comma = text.find(',', start);
    if ((i < 2) != (comma != std::string_view::npos)) return refused();
    std::string_view piece = util::trim_unicode_space(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (piece.starts_with('+')) piece.remove_prefix(1);
    auto value = args::parse_decimal(piece, 255);
    if (!value) return refused();
    rgb[i] = static_cast<std::uint8_t>(*value);
    start = comma + 1;
  }
  return rgb;
}

std::optional<float> parse_f32(std::string_view text) {
  std::string_view rest = text;
  if (rest.starts_with('+') || rest.starts_with('-')) rest.remove_prefix(1);
  auto ieq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  bool special = ieq(rest, "inf") || ieq(rest, "infinity") || ieq(rest, "nan");
  if (!special) {
    std::size_t i = 0, digits = 0;
    auto is_digit = [&](std::size_t k) { return k < rest.size() && rest[k] >= '0' && rest[k] <= '9'; };
    while (is_digit(i)) ++i, ++digits;
    if (i < rest.size() && rest[i] == '.') {
      ++i;
      while (is_digit(i)) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
      ++i;
      if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
      if (!is_digit(i)) return std::nullopt;
      while (is_digit(i)) ++i;
    }
    if (i != rest.size()) return std::nullopt;
  }
  // The text is now known to be one strtof reads whole; it rounds correctly and
  // gives infinity or zero outside the range, as wanted.
  std::string copy(text);
  return std::strtof(copy.c_str(), nullptr);
}

Definition<HueCommand> HueCommand::define(CLI::App& root) {
  auto* app = root.add_subcommand("hue", "Manage the paired Hue Bridge and its lights");
  app->require_subcommand(1);
  auto p = std::make_shared<Parsed>();

  auto* pair = app->add_subcommand("pair", "Pair with a Hue Bridge, walking through the link-button press");
  args::add_value(*pair, "--ip", "IP", "Address of the bridge; discovery runs when omitted",
                  [p](const std::string& text) -> std::optional<std::string> {
                    auto ip = util::parse_ip_literal(text);
                    if (!ip) return ip.error().message();
                    p->pair.ip = *ip;
                    return std::nullopt;
                  });
  auto* attempts = args::add_value(
      *pair, "--attempts", "ATTEMPTS", "How many times to ask the bridge for a key while waiting for the button",
      [p](const std::string& text) -> std::optional<std::string> {
        auto n = args::parse_decimal(text, 255);
        if (!n) return "expected a whole number from 0 to 255";
        p->pair.attempts = static_cast<std::uint8_t>(*n);
        return std::nullopt;
      });
  args::show_default(attempts, "6");
  args::add_output_format(*pair, p->pair.format);

  auto* status = app->add_subcommand("status", "Show the paired bridge and whether it answers");
  args::add_output_format(*status, p->status.format);

  auto* unpair = app->add_subcommand("unpair", "Forget the paired bridge");

  auto* lights = app->add_subcommand("lights", "List lights");
  args::add_output_format(*lights, p->lights.format);

  auto* light = app->add_subcommand("light", "Show or change one light");
  light->add_option("ID", p->light.id, "Light id, as `hue lights` prints it")->type_name("")->required();
  auto* on = args::add_flag(*light, "--on", p->light.on, "Switch the light on");
  auto* off = args::add_flag(*light, "--off", p->light.off, "Switch the light off");
  on->excludes(off);
  args::add_value(*light, "--brightness", "BRIGHTNESS", "Brightness, 0.0-1.0", float_reader(p->light.brightness));
  auto* kelvin = args::add_number(*light, "--kelvin", "KELVIN", "Colour temperature in Kelvin, 2000-6500",
                                  p->light.kelvin);
  auto* rgb = args::add_value(*light, "--rgb", "RGB", "Colour as `R,G,B`, each 0-255",
                              [p](const std::string& text) -> std::optional<std::string> {
                                auto value = parse_rgb(text);
                                if (!value) return value.error().message();
                                p->light.rgb = *value;
                                return std::nullopt;
                              });
  kelvin->excludes(rgb);
  args::add_value(*light, "--transition", "TRANSITION", "Transition in seconds", float_reader(p->light.transition));

  auto* all = app->add_subcommand("all", "Switch every light");
  args::add_on_off(*all, "STATE", "STATE", "", p->all.state);

  auto* groups = app->add_subcommand("groups", "List rooms and zones");
  args::add_output_format(*groups, p->groups.format);

  auto* group = app->add_subcommand("group", "Switch every light in a room or zone");
  group->add_option("ID", p->group.id, "Group id, as `hue groups` prints it")->type_name("")->required();
  args::add_on_off(*group, "STATE", "STATE", "", p->group.state);

  auto* scenes = app->add_subcommand("scenes", "List scenes");
  args::add_output_format(*scenes, p->scenes.format);

  auto* scene = app->add_subcommand("scene", "Recall a scene");
  scene->add_option("ID", p->scene.id, "Scene id, as `hue scenes` prints it")->type_name("")->required();

  return {app, [=]() -> HueCommand {
            if (app->got_subcommand(pair)) return {Pair{p->pair}};
            if (app->got_subcommand(status)) return {p->status};
            if (app->got_subcommand(unpair)) return {Unpair{}};
            if (app->got_subcommand(lights)) return {p->lights};
            if (app->got_subcommand(light)) return {Light{p->light}};
            if (app->got_subcommand(all)) return {p->all};
            if (app->got_subcommand(groups)) return {p->groups};
            if (app->got_subcommand(group)) return {p->group};
            if (app->got_subcommand(scenes)) return {p->scenes};
            return {p->scene};
          }};
}

boost::asio::awaitable<relay::Status> HueCommand::run(HueCommand command) {
  RELAY_CO_TRY(keys, co_await open_key_store());
  const plugins::hue::HueBridgeStore store(keys.pool());
  auto& c = command.subcommand;
  if (auto* pair = std::get_if<Pair>(&c)) co_return co_await pair->options.run(store);
  if (auto* status = std::get_if<Status>(&c)) co_return co_await HueCommand::status(store, status->format);
  if (std::holds_alternative<Unpair>(c)) co_return co_await unpair(store);
  if (auto* lights = std::get_if<Lights>(&c)) co_return co_await HueCommand::lights(store, lights->format);
  if (auto* light = std::get_if<Light>(&c)) co_return co_await light->options.run(store);
  if (auto* all = std::get_if<All>(&c)) co_return co_await HueCommand::all(store, all->state);
  if (auto* groups = std::get_if<Groups>(&c)) co_return co_await HueCommand::groups(store, groups->format);
  if (auto* group = std::get_if<Group>(&c)) co_return co_await HueCommand::group(store, group->id, group->state);
  if (auto* scenes = std::get_if<Scenes>(&c)) co_return co_await HueCommand::scenes(store, scenes->format);
  co_return co_await scene(store, std::get<Scene>(c).id);
}

boost::asio::awaitable<Result<plugins::hue::HueClient>> connect(const plugins::hue::HueBridgeStore& store) {
  auto client = co_await plugins::hue::HueClient::connect(store);
  if (client) co_return std::move(*client);
  if (client.error().is<plugins::hue::HueError::BridgeNotPaired>())
    co_return fail(std::string(kNotPaired));
  co_return fail(client.error().to_error());
}

std::string percent(float fraction) {
  const float product = fraction * 100.0f;
  // nearbyint rounds in the default mode, to nearest with ties to even.
  return fmt::format("{:.0f}", std::nearbyint(static_cast<double>(product)));
}

}  // namespace relay::cli::hue
