#pragma once
// The ten handlers of the coding-agent routes. Each takes its inputs in the
// route's order (the registry, the `:id`, then the body or the query), stops
// at the first that fails, calls one registry or session operation and
// answers its record, or the error body of the failure.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "plugins/opencode_acp/registry.hpp"

namespace relay::plugins::opencode_acp {

using Registry = std::shared_ptr<SessionRegistry>;
using relay::http::Request;
using relay::http::Response;

// GET /agents: 200 {"agents":[...]}; never fails.
boost::asio::awaitable<Response> list_agents(Registry registry);
// GET /sessions?mount=&path=&cursor=: 200 {"sessions":[...],"next_cursor"?}.
boost::asio::awaitable<Response> list_sessions(Registry registry, Request req);
// POST /sessions {"cwd"}: 201 {"session"}. Runs to its end when the caller leaves.
boost::asio::awaitable<Response> start_session(Registry registry, Request req);
// GET /sessions/:id: 200 {"session"}.
boost::asio::awaitable<Response> read_session(Registry registry, std::string id);
// POST /sessions/:id/open {"cwd"}: 201 {"session"}. Runs to its end when the caller leaves.
boost::asio::awaitable<Response> open_session(Registry registry, std::string id, Request req);
// POST /sessions/:id/close: 200 {"closed":true}.
boost::asio::awaitable<Response> close_session(Registry registry, std::string id);

// POST /sessions/:id/prompt {"text"}: 202 {"prompt_seq"}; a text that is
// empty after trimming white space is refused before the session is looked up.
boost::asio::awaitable<Response> prompt(Registry registry, std::string id, Request req);
// POST /sessions/:id/cancel (any body ignored): 200 {"prompt_seq": n or null}.
boost::asio::awaitable<Response> cancel(Registry registry, std::string id);
// POST /sessions/:id/permission {"request_id","option_id"}: 200 {"resolved":true}.
boost::asio::awaitable<Response> respond_permission(Registry registry, std::string id, Request req);
// POST /sessions/:id/config {"config_id","value"}: 200 {"config_options":[...]}.
boost::asio::awaitable<Response> set_config(Registry registry, std::string id, Request req);

}  // namespace relay::plugins::opencode_acp
