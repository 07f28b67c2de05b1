#pragma once
// The route table of the coding-agent plugin, relative to "/api/opencode_acp".

#include <memory>

#include "http/router.hpp"
#include "plugins/opencode_acp/state.hpp"

namespace relay::plugins::opencode_acp {

// GET /agents, GET and POST /sessions, GET /sessions/:id, and POST
// /sessions/:id/ open, prompt, cancel, permission, config and close, every
// handler holding `registry`. An `:id` that does not decode to UTF-8 is
// refused by the router, in plain text, before any handler runs.
relay::http::Router router(std::shared_ptr<AcpState> registry);

}  // namespace relay::plugins::opencode_acp
