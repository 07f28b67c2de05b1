#include "dynamic_connector/outgoing_queue.hpp"

#include <algorithm>
#include <utility>

namespace relay::dynamic_connector {

bool OutgoingQueue::push(ClientMessage message) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    messages_.push_back(std::move(message));
    notify = notify_;
  }
  if (notify) notify();
  return true;
}

std::optional<ClientMessage> OutgoingQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (messages_.empty()) return std::nullopt;
  ClientMessage message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

std::size_t OutgoingQueue::take(std::vector<ClientMessage>& into, std::size_t max) {
  std::lock_guard lock(mutex_);
  const std::size_t n = std::min(max, messages_.size());
  for (std::size_t i = 0; i < n; ++i) {
    into.push_back(std::move(messages_.front()));
    messages_.pop_front();
  }
  return n;
}

void OutgoingQueue::close() {
  std::deque<ClientMessage> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(messages_);
  notify_ = nullptr;
}

bool OutgoingQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void OutgoingQueue::set_notify(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
}

}  // namespace relay::dynamic_connector
