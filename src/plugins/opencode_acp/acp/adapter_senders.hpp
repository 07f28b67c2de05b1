#pragma once
// The handles' share of a session's command queue: every copy of a handle
// holds it, and when the last copy goes the actor is told.

#include <memory>

#include "plugins/opencode_acp/acp/command.hpp"

namespace relay::plugins::opencode_acp::acp::detail {

struct CommandSenders {
  explicit CommandSenders(std::shared_ptr<CommandQueue> q) : queue(std::move(q)) {}
  CommandSenders(const CommandSenders&) = delete;
  CommandSenders& operator=(const CommandSenders&) = delete;
  ~CommandSenders() { queue->senders_gone(); }

  std::shared_ptr<CommandQueue> queue;
};

}  // namespace relay::plugins::opencode_acp::acp::detail
