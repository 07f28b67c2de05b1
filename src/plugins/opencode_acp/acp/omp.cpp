#include "plugins/opencode_acp/acp/omp.hpp"

#include <variant>

#include "logging.hpp"
#include "plugins/opencode_acp/acp/jsonrpc.hpp"
#include "plugins/opencode_acp/acp/limits.hpp"
#include "plugins/opencode_acp/acp/opencode.hpp"
#include "plugins/opencode_acp/acp/protocol.hpp"
#include "plugins/opencode_acp/acp/title.hpp"

namespace relay::plugins::opencode_acp::acp {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "quorvane_relay::plugins::opencode_acp::acp::omp";

// A "session/update" notification whose update names a title.
bool is_title_update(std::string_view line) {
  auto inbound = Inbound::parse(line);
  if (!inbound) return false;
  auto* notification = std::get_if<Inbound::Notification>(&inbound->kind);
  return notification && notification->method.kind == AgentMethod::Kind::SessionUpdate &&
         is_title(notification->params);
}

// What the rename's wait does with one line of the agent.
enum class Seen { answer, keep, drop };

Seen during_rename(std::string_view line) {
  auto inbound = Inbound::parse(line);
  if (!inbound) return Seen::keep;
  if (auto* response = std::get_if<Inbound::Response>(&inbound->kind)) {
    const std::string* id = response->id.as_text();
    if (!id || *id != kRenameRequestId) return Seen::keep;
    if (auto* error = std::get_if<RpcError>(&response->outcome))
      RELAY_DEBUG(kTarget, "omp refused the rename", log::field("error", error->debug()));
    return Seen::answer;
  }
  if (auto* notification = std::get_if<Inbound::Notification>(&inbound->kind))
    if (notification->method.kind == AgentMethod::Kind::SessionUpdate)
      return is_title(notification->params) ? Seen::keep : Seen::drop;
  return Seen::keep;
}

}  // namespace

bool is_title(std::string_view params) {
  auto notification = protocol::from_json<protocol::SessionNotification>(params);
  if (!notification) return false;
  auto* info = std::get_if<protocol::SessionInfoUpdate>(&notification->update.kind);
  return info && info->title && *info->title;
}

asio::awaitable<AcpStatus> OmpAcpClient::send(std::string line) {
  co_await before_send(line);
  auto sent = co_await agent_.send(std::move(line));
  if (!backlog_.empty() && wake_) wake_->raise();
  co_return sent;
}

asio::awaitable<void> OmpAcpClient::before_send(std::string_view line) {
  auto frame = OutgoingFrame::read(line);
  if (!frame || !frame->method) co_return;
  if (*frame->method == "session/new") {
    title_state_ = TitleState::Wanted;
    co_return;
  }
  if (*frame->method != AcpCall<protocol::PromptRequest>::method || title_state_ != TitleState::Wanted ||
      !frame->params)
    co_return;
  auto prompt = protocol::from_json<protocol::PromptRequest>(*frame->params);
  if (!prompt) co_return;
  std::string text;
  bool first = true;
  for (const auto& block : prompt->prompt) {
    if (auto* part = std::get_if<protocol::TextContent>(&block.kind)) {
      if (!first) text.push_back('\n');
      text += part->text;
      first = false;
    }
  }
  auto title = title_of(text);
  if (!title) co_return;  // still wanted: a later prompt may give the title
  title_state_ = TitleState::Settled;
  co_await rename(prompt->session_id, *title);
}

asio::awaitable<void> OmpAcpClient::rename(const std::string& session_id, const std::string& title) {
  protocol::PromptRequest request{session_id, {protocol::ContentBlock{protocol::TextContent{"/rename " + title}}}};
  auto line = jsonrpc::request(protocol::RequestId::text(std::string(kRenameRequestId)), request);
  if (!line) {
    RELAY_DEBUG(kTarget, "the rename could not be encoded", log::field("error", line.error().message()));
    co_return;
  }
  // The transport's own send: no second rename can start from here.
  if (auto sent = co_await agent_.send(std::move(*line)); !sent) {
    RELAY_DEBUG(kTarget, "the rename could not be written", log::field("error", sent.error().debug()));
    co_return;
  }
  const auto deadline = Clock::now() + kRenameAnswerLimit.duration();
  for (;;) {
    auto event = co_await agent_.recv_until(deadline);
    if (!event) {
      RELAY_DEBUG(kTarget, "omp did not answer the rename in time");
      co_return;
    }
    const std::string* text = event->line_text();
    if (!text) {  // the end: kept for the owner
      backlog_.push_back(std::move(*event));
      co_return;
    }
    switch (during_rename(*text)) {
      case Seen::answer:
        co_return;
      case Seen::keep:
        backlog_.push_back(std::move(*event));
        break;
      case Seen::drop:
        break;
    }
  }
}

void OmpAcpClient::observe(const ClientEvent& event) {
  if (title_state_ != TitleState::Wanted) return;
  if (const std::string* text = event.line_text(); text && is_title_update(*text)) title_state_ = TitleState::Settled;
}

std::optional<ClientEvent> OmpAcpClient::try_recv() {
  if (!backlog_.empty()) {
    ClientEvent event = std::move(backlog_.front());
    backlog_.pop_front();
    return event;
  }
  auto event = agent_.try_recv();
  if (event) observe(*event);
  return event;
}

asio::awaitable<std::optional<ClientEvent>> OmpAcpClient::recv_until(Clock::time_point deadline) {
  if (auto kept = try_recv()) co_return kept;
  auto event = co_await agent_.recv_until(deadline);
  if (event) observe(*event);
  co_return event;
}

void OmpAcpClient::set_wake(std::shared_ptr<events::WakeSignal> wake) {
  wake_ = wake;
  agent_.set_wake(wake);
  if (wake && !backlog_.empty()) wake->raise();
}

asio::awaitable<AcpExit> OmpAcpClient::stop() {
  backlog_.clear();
  co_return co_await agent_.stop();
}

std::unique_ptr<AcpClientFactory> client_factory(const config::OpenCodeAcpConfig& settings) {
  if (settings.agent == config::AgentKind::Omp)
    return std::make_unique<OmpClientFactory>(settings.omp.command, settings.omp.args);
  return std::make_unique<OpencodeClientFactory>(settings.opencode.command, settings.opencode.args);
}

}  // namespace relay::plugins::opencode_acp::acp
