#include "plugins/opencode_acp/acp/command.hpp"

#include <algorithm>

namespace relay::plugins::opencode_acp::acp {

namespace asio = boost::asio;

CommandQueue::CommandQueue(std::shared_ptr<events::WakeSignal> wake) : wake_(std::move(wake)) {}

asio::awaitable<CommandQueue::Sent> CommandQueue::send(Command command, std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<events::WakeSignal> room;
  // A waiting sender leaves the list however its wait ends (cancellation included).
  struct Leave {
    CommandQueue& queue;
    std::shared_ptr<events::WakeSignal>& room;
    ~Leave() {
      if (!room) return;
      std::lock_guard lock(queue.mutex_);
      std::erase(queue.room_, room);
    }
  } leave{*this, room};
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return Sent::Closed;
      if (queue_.size() < kCommandCapacity) {
        queue_.push_back(std::move(command));
        break;
      }
      if (!room) {
        room = std::make_shared<events::WakeSignal>();
        room_.push_back(room);
      }
    }
    if (!co_await room->wait_until(deadline)) co_return Sent::TimedOut;
  }
  // Raised after the command is in: an actor that looked before finds it on waking.
  wake_->raise();
  co_return Sent::Queued;
}

std::optional<Command> CommandQueue::try_take() {
  std::optional<Command> taken;
  std::vector<std::shared_ptr<events::WakeSignal>> waiting;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    taken.emplace(std::move(queue_.front()));
    queue_.pop_front();
    waiting = room_;  // every waiter looks again; the first to come takes the room
  }
  for (auto& w : waiting) w->raise();
  return taken;
}

void CommandQueue::senders_gone() {
  {
    std::lock_guard lock(mutex_);
    senders_gone_ = true;
  }
  wake_->raise();
}

bool CommandQueue::disconnected() const {
  std::lock_guard lock(mutex_);
  return senders_gone_;
}

bool CommandQueue::open() const {
  std::lock_guard lock(mutex_);
  return !closed_;
}

void CommandQueue::close() {
  std::deque<Command> dropped;  // their reply senders go after the lock
  std::vector<std::shared_ptr<events::WakeSignal>> waiting;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
    waiting = room_;
  }
  for (auto& w : waiting) w->raise();
}

}  // namespace relay::plugins::opencode_acp::acp
