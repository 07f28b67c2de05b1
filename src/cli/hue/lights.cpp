// `hue lights`, `hue light` and `hue all`: listing, showing, changing and
// switching lights.
#include <fmt/format.h>

#include "api/types.hpp"
#include "cli/hue.hpp"
#include "json/bind.hpp"

namespace relay::cli::hue {
namespace {

namespace asio = boost::asio;
using api::Color;

std::string human_list(const std::vector<api::LightInfo>& lights) {
  if (lights.empty()) return "No lights on the bridge.\n";
  std::string out;
  for (const auto& light : lights)
    out += fmt::format("{}  {:<3}  {:>3}%  {}\n", light.id, light.on ? "on" : "off", percent(light.brightness),
                       light.name);
  return out;
}

// The change the options ask for; none for no option but --transition.
std::optional<api::SetLightStateRequest> requested_change(const HueLightCommand& c) {
  if (!c.on && !c.off && !c.brightness && !c.kelvin && !c.rgb) return std::nullopt;
  api::SetLightStateRequest request;
  if (c.on) request.on = true;
  if (c.off) request.on = false;
  request.brightness = c.brightness;
  if (c.kelvin) request.color = Color{Color::Kelvin{*c.kelvin}};
  else if (c.rgb) request.color = Color{Color::Rgb{(*c.rgb)[0], (*c.rgb)[1], (*c.rgb)[2]}};
  request.transition = c.transition;
  return request;
}

}  // namespace

asio::awaitable<relay::Status> HueCommand::lights(const plugins::hue::HueBridgeStore& store, OutputFormat format) {
  RELAY_CO_TRY(client, co_await connect(store));
  auto lights = co_await client.get_all_lights();
  if (!lights) co_return fail(lights.error().to_error());
  std::vector<api::LightInfo> infos;
  for (const auto& light : *lights) infos.push_back(api::LightInfo::from(light));
  if (format == OutputFormat::json) co_return write_stdout(json::to_pretty(api::to_json(infos)) + "\n");
  co_return write_stdout(human_list(infos));
}

asio::awaitable<Status> HueLightCommand::run(const plugins::hue::HueBridgeStore& store) const {
  auto change = requested_change(*this);
  if (change) {
    if (auto valid = change->validate(); !valid) co_return fail(std::string(valid.error().message()));
  }
  RELAY_CO_TRY(client, co_await connect(store));
  if (change) {
    if (!change->on) {
      auto current = co_await client.get_light(id);
      if (!current) co_return fail(current.error().to_error());
      change->on = current->on.on;  // what is sent always carries an on state
    }
    const auto body = plugins::hue::SetLightRequest::from(*change);
    auto sent = co_await client.set_light_state(id, body);
    if (!sent) co_return fail(sent.error().to_error());
  }
  auto light = co_await client.get_light(id);
  if (!light) co_return fail(light.error().to_error());
  const auto state = api::LightState::from(*light);
  co_return write_stdout(fmt::format("{}  {}\n  On:         {}\n  Brightness: {}%\n  Colour:     {}\n", light->id,
                                     light->metadata.name, state.on, percent(state.brightness),
                                     json::to_compact(json::Binding<Color>::write(state.color))));
}

asio::awaitable<relay::Status> HueCommand::all(const plugins::hue::HueBridgeStore& store, OnOff state) {
  RELAY_CO_TRY(client, co_await connect(store));
  auto report = co_await client.set_all_lights(state == OnOff::on);
  if (!report) co_return fail(report.error().to_error());
  std::string out = fmt::format("Switched {} light(s) {}.\n", report->switched(), to_string(state));
  for (const auto& failure : report->failures) out += fmt::format("  ! {}\n", failure);
  RELAY_CO_CHECK(write_stdout(out));
  if (!report->failures.empty())
    co_return fail(fmt::format("{} light(s) did not accept the command.", report->failures.size()));
  co_return relay::Status{};
}

}  // namespace relay::cli::hue
