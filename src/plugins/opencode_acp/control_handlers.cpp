#include "plugins/opencode_acp/handlers.hpp"

#include "plugins/opencode_acp/extract.hpp"
#include "plugins/opencode_acp/json_reply.hpp"
#include "util/quote.hpp"

namespace relay::plugins::opencode_acp {

namespace asio = boost::asio;

namespace {

Response agent_failure(acp::AcpError error) {
  return AcpApiError::agent(AgentOperation::Session, std::move(error)).into_response();
}

}  // namespace

asio::awaitable<Response> prompt(Registry registry, std::string id, Request req) {
  auto body = co_await acp_json<wire::PromptBody>(req);
  if (!body) co_return body.error().into_response();
  if (util::trim_unicode_space(body->text).empty())
    co_return AcpApiError::make(AcpErrorCode::EmptyPrompt, "text must not be empty").into_response();
  auto handle = registry->adapter(id);
  if (!handle) co_return handle.error().into_response();
  auto seq = co_await handle->prompt(std::move(body->text));
  if (!seq) co_return agent_failure(std::move(seq.error()));
  co_return json_reply(202, wire::PromptAccepted{*seq});
}

asio::awaitable<Response> cancel(Registry registry, std::string id) {
  auto handle = registry->adapter(id);
  if (!handle) co_return handle.error().into_response();
  auto seq = co_await handle->cancel();
  if (!seq) co_return agent_failure(std::move(seq.error()));
  co_return json_reply(200, wire::CancelResponse{*seq});
}

asio::awaitable<Response> respond_permission(Registry registry, std::string id, Request req) {
  auto body = co_await acp_json<wire::PermissionBody>(req);
  if (!body) co_return body.error().into_response();
  auto handle = registry->adapter(id);
  if (!handle) co_return handle.error().into_response();
  auto answered = co_await handle->respond_permission(std::move(body->request_id), std::move(body->option_id));
  if (!answered) co_return agent_failure(std::move(answered.error()));
  co_return json_reply(200, wire::PermissionResolvedResponse{true});
}

asio::awaitable<Response> set_config(Registry registry, std::string id, Request req) {
  auto body = co_await acp_json<wire::ConfigBody>(req);
  if (!body) co_return body.error().into_response();
  auto handle = registry->adapter(id);
  if (!handle) co_return handle.error().into_response();
  auto options = co_await handle->set_config_option(std::move(body->config_id), body->value.to_acp());
  if (!options) co_return agent_failure(std::move(options.error()));
  co_return json_reply(200, wire::ConfigOptionsResponse{std::move(*options)});
}

}  // namespace relay::plugins::opencode_acp
