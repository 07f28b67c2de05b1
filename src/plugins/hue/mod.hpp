#pragma once
// The Hue plugin: the paired Philips Hue bridge under the tag "hue". It holds
// nothing between requests; every route reads the stored bridge afresh.

#include <memory>
#include <string_view>

#include "plugins/mod.hpp"

namespace relay::plugins::hue {

class HuePlugin final : public Plugin {
 public:
  // Contacts no bridge and reads no store: serve starts paired or not.
  boost::asio::awaitable<Status> init(std::shared_ptr<state::SharedState> state) override;
  std::string_view tag() const override { return "hue"; }
  std::string_view name() const override { return "Philips Hue"; }
  // GET /bridge, POST /bridge/pair, GET /lights, GET /lights/:id, PUT /lights/:id/state,
  // GET /groups, GET /groups/:id, PUT /groups/:id/action, GET /scenes, GET /scenes/:id,
  // POST /scenes/:id/activate.
  http::Router routes(std::shared_ptr<state::SharedState> state) const override;
};

}  // namespace relay::plugins::hue
