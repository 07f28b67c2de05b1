#include "plugins/audio/commands.hpp"

namespace relay::plugins::audio::engine {

bool CommandQueue::send(AudioCommand command) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    queue_.push_back(std::move(command));
  }
  ready_.notify_one();
  return true;
}

CommandQueue::Received CommandQueue::receive(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mutex_);
  auto has_news = [&] { return !queue_.empty() || senders_gone_; };
  if (limit) {
    if (!ready_.wait_for(lock, *limit, has_news)) return TimedOut{};
  } else {
    ready_.wait(lock, has_news);
  }
  if (queue_.empty()) return Closed{};
  AudioCommand command = std::move(queue_.front());
  queue_.pop_front();
  return command;
}

void CommandQueue::close_senders() {
  {
    std::lock_guard lock(mutex_);
    senders_gone_ = true;
  }
  ready_.notify_all();
}

void CommandQueue::close_receiver() {
  std::deque<AudioCommand> dropped;  // their reply channels close outside the lock
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  dropped.swap(queue_);
}

}  // namespace relay::plugins::audio::engine
