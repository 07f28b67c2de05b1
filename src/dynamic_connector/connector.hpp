#pragma once
// The broker link: one outbound WebSocket session after another, for the life
// of the process, that logs in by challenge and signature, sends heartbeats,
// forwards relay events and serves the broker's requests through the router.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dynamic_connector/messages.hpp"
#include "dynamic_connector/websocket.hpp"
#include "error.hpp"
#include "http/router.hpp"
#include "state/shared_state.hpp"

namespace relay::dynamic_connector {

// Starts the connector task on `executor` when `dynamic.enabled` is set and
// returns at once; with the link off it starts and logs nothing. The task runs
// sessions with a 5-second pause between them until the process ends.
void spawn_dynamic_connector(std::shared_ptr<state::SharedState> state, boost::asio::any_io_executor executor);

// One session, from the settings check to its end; always ends with an error.
// Request tasks run on the caller's executor, the session itself on a strand of it.
boost::asio::awaitable<Error> run_dynamic_connector(std::shared_ptr<state::SharedState> state, http::Handler router);

// Writes the message as compact JSON in one text message and waits until it is sent.
boost::asio::awaitable<Status> send_json(WebSocket& connection, const ClientMessage& message);

// The next message from the broker, or why there is none.
boost::asio::awaitable<Result<ServerMessage>> receive_json(WebSocket& connection);

}  // namespace relay::dynamic_connector
