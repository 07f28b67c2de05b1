#include "plugins/opencode_acp/acp/command.hpp"

namespace relay::plugins::opencode_acp::acp {

CommandQueue::CommandQueue(const boost::asio::any_io_executor& executor, std::shared_ptr<events::WakeSignal> wake)
    : channel_(executor, kCommandCapacity), wake_(std::move(wake)) {}

boost::asio::awaitable<bool> CommandQueue::send(Command) { co_return false; }
std::optional<Command> CommandQueue::try_take() { return std::nullopt; }
void CommandQueue::senders_gone() {}
void CommandQueue::close() {}

}  // namespace relay::plugins::opencode_acp::acp
