#include "plugins/opencode_acp/handlers.hpp"

#include <cstddef>
#include <variant>

#include "http/router.hpp"
#include "platform/blocking.hpp"
#include "plugins/opencode_acp/extract.hpp"
#include "plugins/opencode_acp/json_reply.hpp"

namespace relay::plugins::opencode_acp {

namespace asio = boost::asio;

namespace {

// A view whose JSON comes to about this much is written on the blocking pool:
// a session's log may hold 64 MiB, and writing that on the connection's
// worker would keep every other connection there waiting for most of a second.
constexpr std::size_t kInlineViewBytes = std::size_t{1} << 20;

// The JSON size of a view, roughly: its entries, and the text its message chunks carry.
std::size_t rough_size(const acp::SessionRead& session) {
  std::size_t bytes = 0;
  for (const auto& entry : session.events) {
    bytes += 128;
    if (const auto* chunk = entry.event.message_chunk())
      if (const auto* text = std::get_if<acp::ContentPart::Text>(&chunk->content.kind)) bytes += text->text.size();
  }
  return bytes;
}

}  // namespace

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
  if (rough_size(*session) <= kInlineViewBytes) co_return json_reply(200, wire::SessionResponse{std::move(*session)});
  // Written, and let go of, off the I/O workers.
  auto write = [view = wire::SessionResponse{std::move(*session)}] { return json_reply(200, view); };
  co_return std::move(*co_await platform::run_blocking(std::move(write)));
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
