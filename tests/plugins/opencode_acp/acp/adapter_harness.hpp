#pragma once
// A session of the fake agent as the registry would run it: a real agent
// process, the relay's event bus with a subscriber, the live count, and the
// events seen by the subscriber, as the JSON envelopes listeners receive.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "events/bus.hpp"
#include "plugins/opencode_acp/acp/adapter.hpp"
#include "plugins/opencode_acp/acp/fake_agent.hpp"
#include "plugins/opencode_acp/acp/opencode.hpp"
#include "support/run.hpp"

namespace relay::testing::acp {

namespace oa = plugins::opencode_acp::acp;

struct AgentSession {
  AgentFolder folder;
  events::RelayEventBus bus;
  events::RelayEventReceiver rx = bus.subscribe();
  oa::LiveSessions live = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<Json> seen;  // the envelope of every event the subscriber got, in order

  std::unique_ptr<oa::AcpClient> client(const Json& scenario) const {
    return std::make_unique<oa::OpencodeAcpClient>(agent_script(), std::vector<std::string>{folder.scenario(scenario)},
                                                   folder.session_dir());
  }
  oa::AcpSessionSink sink() const { return oa::AcpSessionSink(bus, live); }

  // Takes what the subscriber holds now.
  void take() {
    while (auto got = rx.try_recv()) {
      auto* event = std::get_if<events::RelayEvent>(&*got);
      ADD_FAILURE_IF_LAGGED(got);
      if (!event) break;
      seen.push_back(Json::parse(std::get<events::RelayEvent::Acp>(event->kind).envelope.value()));
    }
  }
  static void ADD_FAILURE_IF_LAGGED(const std::optional<events::Received>& got) {
    if (got && std::holds_alternative<events::Lagged>(*got)) ADD_FAILURE() << "the subscriber lagged";
  }

  // Waits (at most 20 s) until the subscriber has seen `count` events of `type`; whether it did.
  boost::asio::awaitable<bool> until(std::string_view type, std::size_t count = 1) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      take();
      if (this->count(type) >= count) co_return true;
      if (std::chrono::steady_clock::now() >= end) co_return false;
      co_await sleep_for(std::chrono::milliseconds(2));
    }
  }
  static std::string type_of(const Json& envelope) { return envelope.at("event").at("type").get<std::string>(); }
  std::size_t count(std::string_view type) const {
    std::size_t n = 0;
    for (const auto& e : seen) n += type_of(e) == type;
    return n;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : seen) out.push_back(type_of(e));
    return out;
  }
  const Json* first(std::string_view type) const {
    for (const auto& e : seen)
      if (type_of(e) == type) return &e;
    return nullptr;
  }

  // The JSON messages the agent received, in order.
  std::vector<Json> received() const {
    std::vector<Json> out;
    for (const auto& line : folder.received()) out.push_back(Json::parse(line, nullptr, false));
    return out;
  }
  std::vector<Json> received(std::string_view method) const {
    std::vector<Json> out;
    for (auto& m : received())
      if (m.is_object() && m.value("method", "") == method) out.push_back(m);
    return out;
  }
  // The agent's pid, from its transcript.
  pid_t pid() const { return folder.started().value("pid", -1); }
};

// Waits (at most 10 s) for `pid` to end.
inline bool ends_soon(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace relay::testing::acp
