#include "plugins/opencode_acp/acp/command.hpp"

#include <algorithm>

namespace relay::plugins::opencode_acp::acp {

namespace asio = boost::asio;

CommandQueue::CommandQueue(std::shared_ptr<events::WakeSignal> wake) : wake_(std::move(wake)) {}

// A waiter's signal in one of the queue's lists, taken out again however its
// wait ends (cancellation included).
struct CommandQueue::Listed {
  CommandQueue& queue;
  std::vector<std::shared_ptr<events::WakeSignal>>& list;
  std::shared_ptr<events::WakeSignal> signal;  // none until it is listed
  ~Listed() {
    if (!signal) return;
    std::lock_guard lock(queue.mutex_);
    std::erase(list, signal);
  }
};

asio::awaitable<CommandQueue::Sent> CommandQueue::send(Command command, std::chrono::steady_clock::time_point deadline) {
  Listed room{*this, room_, nullptr};
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return Sent::Closed;
      if (queue_.size() < kCommandCapacity) {
        queue_.push_back(std::move(command));
        break;
      }
      if (!room.signal) {
        room.signal = std::make_shared<events::WakeSignal>();
        room_.push_back(room.signal);
      }
    }
    if (!co_await room.signal->wait_until(deadline)) co_return Sent::TimedOut;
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
    waiting.insert(waiting.end(), end_.begin(), end_.end());
  }
  for (auto& w : waiting) w->raise();
}

asio::awaitable<bool> CommandQueue::closed_by(std::chrono::steady_clock::time_point deadline) {
  Listed ended{*this, end_, nullptr};
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return true;
    ended.signal = std::make_shared<events::WakeSignal>();
    end_.push_back(ended.signal);
  }
  for (;;) {
    const bool raised = co_await ended.signal->wait_until(deadline);
    std::lock_guard lock(mutex_);
    if (closed_ || !raised) co_return closed_;
  }
}

}  // namespace relay::plugins::opencode_acp::acp
