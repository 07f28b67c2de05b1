#pragma once
// The TLS handshakes under way on one listener. A handshake holds the most a
// connection ever holds of TLS (its key exchange and the records of both
// sides), so only `capacity` run at once; one more makes the one that began
// first give way (it is closed). A flood of clients that send a ClientHello
// and stall thus holds a bounded number of handshakes, and a fresh client's
// handshake runs at once, pushing out the oldest stalled one.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/intrusive/list.hpp>

namespace relay::server {

class HandshakeSlots {
  using Hook = boost::intrusive::list_member_hook<>;
  struct Node {
    Hook hook;
    std::function<void()> give_way;
  };
  using List = boost::intrusive::list<Node, boost::intrusive::member_hook<Node, Hook, &Node::hook>>;

 public:
  explicit HandshakeSlots(std::size_t capacity);
  HandshakeSlots(const HandshakeSlots&) = delete;
  HandshakeSlots& operator=(const HandshakeSlots&) = delete;

  // One handshake's place, held until it is dropped (the handshake ended).
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) noexcept = default;
    ~Slot() { leave(); }
    // Gives the place back now.
    void leave();

   private:
    friend class HandshakeSlots;
    std::shared_ptr<HandshakeSlots> slots_;
    std::unique_ptr<Node> entry_;
  };

  // A place for a handshake that begins now. When every place is taken, the
  // handshake that began first gives way: its `give_way` is called (from
  // this thread, outside any lock: it must only hand the closing to the
  // connection's own executor) and its place is this one's.
  static Slot enter(const std::shared_ptr<HandshakeSlots>& slots, std::function<void()> give_way);

  // The handshakes holding a place now.
  std::size_t held() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  List running_;  // earliest begun first
};

}  // namespace relay::server
