#pragma once
// The coding-agent plugin: sessions of a local coding agent (OpenCode or Oh
// My Pi) in directories of the configured mounts, under the tag "opencode_acp".

#include <memory>
#include <mutex>
#include <string_view>

#include "plugins/mod.hpp"
#include "plugins/opencode_acp/registry.hpp"

namespace relay::plugins::opencode_acp {

class OpenCodeAcpPlugin final : public Plugin {
 public:
  // "opencode_acp.max_sessions must be at least 1" for 0; a mount's error
  // ("filesystem mount '{}' path must be an existing directory") unchanged.
  // Builds the registry once: a second init keeps the first.
  boost::asio::awaitable<Status> init(std::shared_ptr<state::SharedState> state) override;
  std::string_view tag() const override { return "opencode_acp"; }
  std::string_view name() const override { return "Coding agent"; }
  // GET /agents, GET and POST /sessions, GET /sessions/:id, and POST
  // /sessions/:id/ open, prompt, cancel, permission, config and close, every
  // handler holding the registry of `init`; before it, a registry of its own
  // (the default agent and limit, no mount, a bus nobody listens to). An `:id`
  // that does not decode to UTF-8 is refused by the router, in plain text,
  // before any handler runs.
  http::Router routes(std::shared_ptr<state::SharedState> state) const override;

  // The registry of `init`, or null before it.
  std::shared_ptr<SessionRegistry> registry() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<SessionRegistry> registry_;  // set once
};

}  // namespace relay::plugins::opencode_acp
