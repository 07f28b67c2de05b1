// What becomes of each line the agent writes while its session has an actor:
// answers to the relay's requests, the agent's notifications and requests,
// its permission requests, and what is left when the agent is gone.
#include <algorithm>
#include <type_traits>

#include "logging.hpp"
#include "plugins/opencode_acp/acp/adapter_actor.hpp"

namespace relay::plugins::opencode_acp::acp {

namespace asio = boost::asio;
using E = AgentControlEvent;

namespace {

AgentControlEvent undecodable(FrameKind frame, std::string error) {
  return {E::FrameUndecodable{frame, std::move(error)}};
}

AgentControlEvent resolved(RequestId id, PermissionResolution resolution) {
  return {E::PermissionResolved{std::move(id), std::move(resolution)}};
}

const protocol::RequestPermissionResponse kCancelledAnswer{protocol::RequestPermissionResponse::Cancelled{}};

}  // namespace

asio::awaitable<std::optional<ResponseOutcome>> AdapterActor::dispatch(std::string_view line,
                                                                       std::optional<std::int64_t> awaited) {
  auto inbound = Inbound::parse(line);
  if (!inbound) {
    RELAY_WARN(kAdapterTarget, "the agent wrote a line that is not JSON-RPC", log::field("error", inbound.error().debug()),
               log::field("len", line.size()));
    emit(undecodable(FrameKind::Line, inbound.error().message()));
    co_return std::nullopt;
  }
  if (auto* response = std::get_if<Inbound::Response>(&inbound->kind)) {
    if (const std::int64_t* id = response->id.as_number()) {
      if (awaited && *id == *awaited) co_return std::move(response->outcome);
      co_await complete(*id, response->outcome);
    } else {
      RELAY_DEBUG(kAdapterTarget, "dropping a response to a request this relay never sent",
                  log::field("id", response->id.display()));
    }
    co_return std::nullopt;
  }
  if (auto* request = std::get_if<Inbound::Request>(&inbound->kind)) {
    switch (request->method.kind) {
      case AgentMethod::Kind::RequestPermission:
        co_await permission_request(request->id, request->params);
        break;
      case AgentMethod::Kind::SessionUpdate:
      case AgentMethod::Kind::CancelRequest: {
        RELAY_DEBUG(kAdapterTarget, "refusing a notification sent as a request",
                    log::field("other", request->method.debug()));
        const RpcError refusal = method_not_found();
        co_await reply(request->id, refusal);
        break;
      }
      case AgentMethod::Kind::Unsupported: {
        RELAY_DEBUG(kAdapterTarget, "refusing an agent request this relay does not serve",
                    log::field("method", request->method.text()));
        const RpcError refusal = method_not_found();
        co_await reply(request->id, refusal);
        break;
      }
    }
    co_return std::nullopt;
  }
  const auto& note = std::get<Inbound::Notification>(inbound->kind);
  co_await notification(note.method, note.params);
  co_return std::nullopt;
}

asio::awaitable<void> AdapterActor::notification(const AgentMethod& method, std::string_view params) {
  switch (method.kind) {
    case AgentMethod::Kind::SessionUpdate: {
      auto update = protocol::from_json<protocol::SessionNotification>(params);
      if (!update) {
        RELAY_DEBUG(kAdapterTarget, "a session update could not be read",
                    log::field("error", update.error().debug()));
        emit(undecodable(FrameKind::SessionUpdate, update.error().message()));
      } else if (update->session_id != session_id_) {
        RELAY_DEBUG(kAdapterTarget, "dropping an update for another session");
      } else {
        emit(AgentControlEvent::from_update(std::move(update->update), mount_root()));
      }
      break;
    }
    case AgentMethod::Kind::CancelRequest: {
      auto cancel = protocol::from_json<protocol::CancelRequestNotification>(params);
      if (!cancel) {
        RELAY_DEBUG(kAdapterTarget, "dropping an unreadable request cancellation");
        break;
      }
      auto it = std::find_if(permissions_.begin(), permissions_.end(),
                             [&](const PendingPermission& p) { return p.request_id == cancel->request_id; });
      if (it == permissions_.end()) {
        RELAY_DEBUG(kAdapterTarget, "dropping a cancellation of no pending request",
                    log::field("id", cancel->request_id.display()));
        break;
      }
      RequestId id = std::move(it->request_id);
      permissions_.erase(it);
      const RpcError withdrawn = request_cancelled();
      co_await reply(id, withdrawn);
      emit(resolved(std::move(id), {PermissionResolution::Withdrawn{}}));
      break;
    }
    case AgentMethod::Kind::RequestPermission:
      RELAY_DEBUG(kAdapterTarget, "dropping a permission request sent as a notification");
      break;
    case AgentMethod::Kind::Unsupported:
      RELAY_DEBUG(kAdapterTarget, "dropping an agent notification this relay does not serve",
                  log::field("method", method.text()));
      break;
  }
}

asio::awaitable<void> AdapterActor::permission_request(const RequestId& id, std::string_view params) {
  auto request = protocol::from_json<protocol::RequestPermissionRequest>(params);
  if (!request) {
    emit(undecodable(FrameKind::PermissionRequest, request.error().message()));
    const RpcError refusal = invalid_params();
    co_await reply(id, refusal);
    co_return;
  }
  if (closing_ || request->session_id != session_id_) {
    co_await reply(id, kCancelledAnswer);
    co_return;
  }
  std::vector<PermissionChoice> choices;
  PendingPermission pending{id, {}};
  for (auto& option : request->options) {
    choices.push_back(PermissionChoice::from(std::move(option)));
    pending.options.push_back(choices.back().option_id);
  }
  permissions_.push_back(std::move(pending));
  auto tool_call = ToolCallPatch::from_acp(std::move(request->tool_call), mount_root());
  emit({E::PermissionRequested{PermissionRequest{id, std::move(tool_call), std::move(choices)}}});
}

asio::awaitable<void> AdapterActor::complete(std::int64_t id, const ResponseOutcome& outcome) {
  auto node = pending_.extract(id);
  if (!node) {
    RELAY_DEBUG(kAdapterTarget, "dropping a response to no pending request", log::field("id", id));
    co_return;
  }
  PendingCall call = std::move(node.mapped());
  if (auto* p = std::get_if<PendingCall::Prompt>(&call.kind)) {
    if (prompt_ && prompt_->request_id == id) prompt_.reset();
    if (auto* error = std::get_if<RpcError>(&outcome)) {
      emit({E::PromptFailed{p->prompt_seq, {PromptError::Rpc{error->code, error->display()}}}});
    } else if (auto answer = decode<protocol::PromptRequest>(outcome); !answer) {
      emit({E::PromptFailed{p->prompt_seq, {PromptError::Undecodable{answer.error().message()}}}});
    } else {
      emit({E::PromptFinished{p->prompt_seq, answer->stop_reason}});
    }
  } else if (auto* set = std::get_if<PendingCall::SetConfigOption>(&call.kind)) {
    constexpr std::string_view method = AcpCall<protocol::SetSessionConfigOptionRequest>::method;
    if (auto* error = std::get_if<RpcError>(&outcome)) {
      set->reply.send(std::unexpected(AcpError(AcpError::Rpc{std::string(method), *error})));
    } else if (auto answer = protocol::from_json<protocol::SetSessionConfigOptionResponse>(
                   std::get<std::string_view>(outcome));
               !answer) {
      emit(undecodable(FrameKind::Response, answer.error().message()));
      set->reply.send(std::unexpected(AcpError(AcpError::Undecodable{std::string(method), std::move(answer.error())})));
    } else {
      auto options = ConfigOption::from_acp_list(std::move(answer->config_options));
      emit({E::ConfigOptionUpdate{options}});
      set->reply.send(std::move(options));  // dropped when the caller has stopped waiting
    }
  } else {
    if (auto* error = std::get_if<RpcError>(&outcome))
      RELAY_DEBUG(kAdapterTarget, "the agent refused to close the session", log::field("error", error->debug()));
    if (closing_) closing_->deadline = Clock::now();
  }
  co_return;
}

void AdapterActor::end_work() {
  if (prompt_) {
    const auto seq = prompt_->prompt_seq;
    prompt_.reset();
    emit({E::PromptFailed{seq, {PromptError::AgentExited{}}}});
  }
  auto pending = std::exchange(pending_, {});
  for (auto& [id, call] : pending)
    if (auto* set = std::get_if<PendingCall::SetConfigOption>(&call.kind))
      set->reply.send(std::unexpected(AcpError(AcpError::AgentExited{})));
  auto permissions = std::exchange(permissions_, {});
  for (auto& p : permissions) emit(resolved(std::move(p.request_id), {PermissionResolution::AgentExited{}}));
}

}  // namespace relay::plugins::opencode_acp::acp
