#pragma once
// The event-sink routes: PUT /api/events/sink registers or renews a sink,
// DELETE /api/events/sink/:sink_id removes one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/router.hpp"
#include "util/url.hpp"

namespace relay::state {
class SharedState;
}

namespace relay::events {

struct EventSinkRequest {
  std::string sink_id;
  util::Url url;
  std::string token;
  std::uint64_t lease_secs = 0;
};

// The refusal of a well-formed registration ("sink_id must not be empty", ...), or none.
std::optional<std::string> sink_request_error(const EventSinkRequest& request);

// Both routes, with absolute paths, for the API router, which puts them behind
// the signed-request layer: a registration belongs to the key binding that
// layer verified it for (401 on a request it has not passed).
http::Router routes(std::shared_ptr<state::SharedState> state);

}  // namespace relay::events
