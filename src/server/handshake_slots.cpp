#include "server/handshake_slots.hpp"

#include <algorithm>

namespace relay::server {

HandshakeSlots::HandshakeSlots(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {}

HandshakeSlots::Slot HandshakeSlots::enter(const std::shared_ptr<HandshakeSlots>& slots,
                                           std::function<void()> give_way) {
  Slot slot;
  slot.slots_ = slots;
  slot.entry_ = std::make_unique<Node>();
  slot.entry_->give_way = std::move(give_way);
  std::function<void()> evicted;
  {
    std::lock_guard lock(slots->mutex_);
    if (slots->running_.size() >= slots->capacity_) {
      Node& first = slots->running_.front();
      slots->running_.pop_front();
      evicted = std::move(first.give_way);
    }
    slots->running_.push_back(*slot.entry_);
  }
  if (evicted) evicted();
  return slot;
}

void HandshakeSlots::Slot::leave() {
  if (!entry_) return;
  {
    std::lock_guard lock(slots_->mutex_);
    if (entry_->hook.is_linked()) slots_->running_.erase(slots_->running_.iterator_to(*entry_));
  }
  entry_.reset();
  slots_.reset();
}

std::size_t HandshakeSlots::held() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

}  // namespace relay::server
