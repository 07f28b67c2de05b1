// The actor's loop, its commands, closing and the end of the agent.
#include <algorithm>
#include <exception>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "logging.hpp"
#include "plugins/opencode_acp/acp/adapter_actor.hpp"
#include "plugins/opencode_acp/acp/limits.hpp"

namespace relay::plugins::opencode_acp::acp {

namespace asio = boost::asio;
using E = AgentControlEvent;

namespace {

AcpError agent_exited() { return AcpError(AcpError::AgentExited{}); }

const protocol::RequestPermissionResponse kCancelledAnswer{protocol::RequestPermissionResponse::Cancelled{}};

// Lets go of the queue however the actor's task ends: commands still queued
// go with their replies, and their callers get AgentExited.
struct LetGo {
  CommandQueue& queue;
  ~LetGo() { queue.close(); }
};

bool is_shutdown(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

}  // namespace

asio::awaitable<Status> AdapterActor::run(std::unique_ptr<AdapterActor> actor, std::shared_ptr<CommandQueue> queue,
                                          std::shared_ptr<events::WakeSignal> wake) {
  LetGo let_go{*queue};
  AdapterActor& a = *actor;
  a.client_->set_wake(wake);
  std::optional<std::string> fault;
  try {
    co_await a.loop(*queue, *wake);
  } catch (const boost::system::system_error& e) {
    if (is_shutdown(e)) throw;  // the runtime is going away, and the session with it
    fault = e.what();
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "an exception of an unknown type";
  }
  if (!fault) co_return Status{};
  // The command in hand when the pass failed has already lost its reply (its
  // caller gets AgentExited); the rest of the session ends here.
  co_await a.fail();
  co_return std::unexpected(Error(std::move(*fault)).context("the session's loop failed"));
}

asio::awaitable<void> AdapterActor::loop(CommandQueue& queue, events::WakeSignal& wake) {
  bool commands = true;        // until every handle is found gone
  std::size_t frames = 0;      // agent frames handled since a command last had its turn
  auto batch_began = Clock::now();
  auto new_batch = [&] {
    frames = 0;
    batch_began = Clock::now();
  };
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // The sources are looked at without waiting, none taken while another is
    // handled. The close deadline comes first in every pass.
    if (closing_ && Clock::now() >= closing_->deadline) {
      finish_close(co_await client_->stop());
      co_return;
    }
    // A batch of frames is over: the rest of this thread's work and one queued command have their turn.
    if (frames >= kFramesPerTurn || (frames > 0 && Clock::now() - batch_began >= kWorkPerTurn)) {
      new_batch();
      co_await asio::post(executor, asio::use_awaitable);
      if (commands) {
        if (auto command = queue.try_take()) {
          co_await handle(std::move(*command));
          continue;
        }
      }
    }
    if (auto event = client_->try_recv()) {
      if (const std::string* line = event->line_text()) {
        co_await dispatch(*line, std::nullopt);
        ++frames;
        continue;
      }
      AcpExit exit = *event->exit();
      if (closing_) finish_close(std::move(exit));
      else exited(std::move(exit));
      co_return;
    }
    if (commands) {
      if (auto command = queue.try_take()) {
        co_await handle(std::move(*command));
        new_batch();
        continue;
      }
      if (queue.disconnected()) {
        commands = false;
        co_await begin_close(std::nullopt);
        continue;
      }
    }
    if (closing_) co_await wake.wait_until(closing_->deadline);
    else co_await wake.wait();
    new_batch();
  }
}

asio::awaitable<void> AdapterActor::fail() {
  // A client that cannot even be stopped ends with the actor, which kills its
  // process; the exit record is then empty.
  AcpExit exit;
  try {
    exit = co_await client_->stop();
  } catch (const boost::system::system_error& e) {
    if (is_shutdown(e)) throw;
  } catch (...) {
  }
  if (closing_) finish_close(std::move(exit));
  else exited(std::move(exit));
}

asio::awaitable<void> AdapterActor::handle(Command command) {
  auto& k = command.kind;
  if (auto* c = std::get_if<Command::Read>(&k)) {
    c->reply.send(read());
  } else if (auto* c = std::get_if<Command::Summary>(&k)) {
    c->reply.send(summary());
  } else if (auto* c = std::get_if<Command::Prompt>(&k)) {
    c->reply.send(co_await prompt(std::move(c->text)));
  } else if (auto* c = std::get_if<Command::Cancel>(&k)) {
    c->reply.send(co_await cancel());
  } else if (auto* c = std::get_if<Command::RespondPermission>(&k)) {
    c->reply.send(co_await respond_permission(c->request_id, c->option_id));
  } else if (auto* c = std::get_if<Command::SetConfigOption>(&k)) {
    co_await set_config_option(std::move(*c));
  } else {
    co_await begin_close(std::move(std::get<Command::Close>(k).reply));
  }
}

asio::awaitable<AcpResult<std::uint64_t>> AdapterActor::prompt(std::string text) {
  if (closing_) co_return std::unexpected(agent_exited());
  if (prompt_) co_return std::unexpected(AcpError(AcpError::PromptInFlight{}));
  protocol::PromptRequest request{session_id_, {protocol::ContentBlock{protocol::TextContent{text}}}};
  const std::uint64_t seq = emit({E::PromptStarted{std::move(text)}});
  auto id = co_await write_request(request);
  if (!id) {
    emit({E::PromptFailed{seq, {PromptError::AgentExited{}}}});
    co_return std::unexpected(std::move(id.error()));
  }
  pending_.insert_or_assign(*id, PendingCall{PendingCall::Prompt{seq}});
  prompt_ = RunningPrompt{*id, seq};
  co_return seq;
}

asio::awaitable<AcpResult<std::optional<std::uint64_t>>> AdapterActor::cancel() {
  if (!prompt_) co_return std::optional<std::uint64_t>();
  const std::uint64_t seq = prompt_->prompt_seq;
  const protocol::CancelNotification notice{session_id_};
  auto frame = jsonrpc::notification(kCancelMethod, notice);
  auto written = co_await write(std::move(frame));
  if (!written) co_return std::unexpected(std::move(written.error()));
  emit({E::CancelRequested{seq}});
  co_await cancel_permissions();
  co_return std::optional<std::uint64_t>(seq);
}

asio::awaitable<AcpResult<void>> AdapterActor::respond_permission(const RequestId& id, const std::string& option_id) {
  auto it = std::find_if(permissions_.begin(), permissions_.end(),
                         [&](const PendingPermission& p) { return p.request_id == id; });
  if (it == permissions_.end()) co_return std::unexpected(AcpError(AcpError::PermissionNotFound{}));
  if (std::find(it->options.begin(), it->options.end(), option_id) == it->options.end())
    co_return std::unexpected(AcpError(AcpError::UnknownPermissionOption{}));
  RequestId request_id = std::move(it->request_id);
  permissions_.erase(it);
  protocol::RequestPermissionResponse answer{protocol::RequestPermissionResponse::Selected{option_id}};
  auto frame = jsonrpc::response(request_id, answer);
  auto written = co_await write(std::move(frame));
  if (!written) co_return std::unexpected(std::move(written.error()));
  emit({E::PermissionResolved{std::move(request_id), {PermissionResolution::Selected{option_id}}}});
  co_return AcpResult<void>{};
}

asio::awaitable<void> AdapterActor::set_config_option(Command::SetConfigOption command) {
  if (closing_) {
    command.reply.send(std::unexpected(agent_exited()));
    co_return;
  }
  const protocol::SetSessionConfigOptionRequest request{session_id_, std::move(command.config_id),
                                                        std::move(command.value)};
  auto id = co_await write_request(request);
  if (!id) {
    command.reply.send(std::unexpected(std::move(id.error())));
    co_return;
  }
  pending_.insert_or_assign(*id, PendingCall{PendingCall::SetConfigOption{std::move(command.reply)}});
}

asio::awaitable<void> AdapterActor::cancel_permissions() {
  auto permissions = std::exchange(permissions_, {});
  for (auto& p : permissions) {
    co_await reply(p.request_id, kCancelledAnswer);
    emit({E::PermissionResolved{std::move(p.request_id), {PermissionResolution::Cancelled{}}}});
  }
}

asio::awaitable<void> AdapterActor::begin_close(std::optional<ReplySender<AcpResult<void>>> waiter) {
  if (closing_) {
    if (waiter) closing_->waiters.push_back(std::move(*waiter));
    co_return;
  }
  closing_.emplace();
  if (waiter) closing_->waiters.push_back(std::move(*waiter));
  closing_->deadline = Clock::now();
  co_await cancel_permissions();
  if (!features_.close) co_return;
  const protocol::CloseSessionRequest request{session_id_};
  auto id = co_await write_request(request);
  if (!id) {
    RELAY_DEBUG(kAdapterTarget, "the close request could not be written", log::field("error", id.error().debug()));
    co_return;
  }
  pending_.insert_or_assign(*id, PendingCall{PendingCall::Close{}});
  closing_->deadline = Clock::now() + kCloseAnswerLimit.duration();
}

void AdapterActor::finish_close(AcpExit exit) {
  end_work();
  emit({E::AgentExited{true, std::move(exit)}});
  emit({E::SessionClosed{}});
  auto closing = std::exchange(closing_, std::nullopt);
  if (closing)
    for (auto& waiter : closing->waiters) waiter.send(AcpResult<void>{});
}

void AdapterActor::exited(AcpExit exit) {
  end_work();
  emit({E::AgentExited{false, std::move(exit)}});
}

}  // namespace relay::plugins::opencode_acp::acp
