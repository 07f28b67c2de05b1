#include "plugins/opencode_acp/handlers.hpp"

#include "http/router.hpp"
#include "plugins/opencode_acp/extract.hpp"
#include "plugins/opencode_acp/json_reply.hpp"

namespace relay::plugins::opencode_acp {

namespace asio = boost::asio;

asio::awaitable<Response> list_agents(Registry registry) {
  // (Named first: an aggregate built around a co_await is destroyed twice by GCC 12.)
  wire::RunningAgentsResponse agents;
  agents.agents = co_await registry->agents();
  co_return json_reply(200, agents);
}

asio::awaitable<Response> list_sessions(Registry registry, Request req) {
  auto query = acp_query<wire::StoredSessionsQuery>(req);
  if (!query) co_return query.error().into_response();
  auto page = co_await registry->list(std::move(query->mount), std::move(query->path), std::move(query->cursor));
  if (!page) co_return page.error().into_response();
  co_return json_reply(200, *page);
}

asio::awaitable<Response> start_session(Registry registry, Request req) {
  // A start that has begun runs to its end: the session is then listed by /agents.
  co_await relay::http::keep_running_when_caller_leaves();
  auto body = co_await acp_json<wire::StartSessionRequest>(req);
  if (!body) co_return body.error().into_response();
  auto session = co_await registry->start(std::move(body->cwd));
  if (!session) co_return session.error().into_response();
  co_return json_reply(201, wire::SessionResponse{std::move(*session)});
}

asio::awaitable<Response> read_session(Registry registry, std::string id) {
  auto handle = registry->adapter(id);
  if (!handle) co_return handle.error().into_response();
  auto session = co_await handle->read();
  if (!session) co_return AcpApiError::agent(AgentOperation::Session, std::move(session.error())).into_response();
  co_return json_reply(200, wire::SessionResponse{std::move(*session)});
}

asio::awaitable<Response> open_session(Registry registry, std::string id, Request req) {
  co_await relay::http::keep_running_when_caller_leaves();
  auto body = co_await acp_json<wire::OpenSessionRequest>(req);
  if (!body) co_return body.error().into_response();
  auto session = co_await registry->open(std::move(id), std::move(body->cwd));
  if (!session) co_return session.error().into_response();
  co_return json_reply(201, wire::SessionResponse{std::move(*session)});
}

asio::awaitable<Response> close_session(Registry registry, std::string id) {
  auto closed = co_await registry->close(id);
  if (!closed) co_return closed.error().into_response();
  co_return json_reply(200, wire::ClosedResponse{true});
}

}  // namespace relay::plugins::opencode_acp
