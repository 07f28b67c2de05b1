#pragma once
// A fixed number of permits handed out in arrival order: the bound on
// concurrent listings of stored sessions.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace relay::plugins::opencode_acp {

class Permits : public std::enable_shared_from_this<Permits> {
 public:
  // A permit: given back when dropped.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<Permits> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release();

   private:
    std::shared_ptr<Permits> owner_;
  };

  static std::shared_ptr<Permits> create(std::size_t count);

  // Waits until a permit is free and every earlier waiter has had one. A
  // cancelled wait leaves the queue (a permit it was given passes on) and
  // throws, as Asio's own operations do. Any thread.
  boost::asio::awaitable<Permit> acquire();

  // Permits not held by anyone and not promised to a waiter.
  std::size_t available() const;

 private:
  struct Waiter;
  explicit Permits(std::size_t count) : free_(count) {}
  void give_back();

  mutable std::mutex mutex_;
  std::size_t free_;
  std::deque<std::shared_ptr<Waiter>> waiters_;  // in arrival order
};

}  // namespace relay::plugins::opencode_acp
