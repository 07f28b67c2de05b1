#include "platform/hangup_watch.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifdef __linux__
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include "error.hpp"
#include "util/task.hpp"
#endif

namespace relay::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What one watch waits on; touched only on the watch's executor.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex)
      : executor(ex), signal(ex, std::chrono::steady_clock::time_point::max()) {}
  asio::any_io_executor executor;
  asio::steady_timer signal;  // never expires: cancelled once the peer has gone
  bool gone = false;
};

}  // namespace

#ifdef __linux__

namespace {

// The one epoll set of an execution context, holding the sockets watched
// there, each for nothing but a hang-up (EPOLLRDHUP; EPOLLHUP and EPOLLERR
// always come) and reported once (EPOLLONESHOT): data waiting unread never
// wakes it. The set is itself registered in the context's reactor. A socket
// that is closed leaves the set by itself, so a watch never has to remove
// one (its number may already belong to another socket by then); a report
// for a watch that is gone finds no waiter and is dropped.
class HangupPoller : public asio::execution_context::service {
 public:
  using key_type = HangupPoller;
  static inline asio::execution_context::id id;

  explicit HangupPoller(asio::execution_context& context) : service(context) {}

  // Makes the set and starts reading it, once; false where it cannot be made.
  bool ready(const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    if (set_) return true;
    if (shut_) return false;
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return false;
    const auto home = context_executor(executor);
    boost::system::error_code ec;
    set_.emplace(home);
    set_->assign(fd, ec);
    if (ec) {
      ::close(fd);
      set_.reset();
      return false;
    }
    fd_ = fd;
    auto reading = run(*this);  // named, not a temporary of the call (g++ 12)
    // A set that can no longer be read watches nothing more: later watches
    // wait for their cancellation only, as where the platform cannot watch.
    auto broken = [this](const util::TaskFailure&) {
      std::lock_guard lock(mutex_);
      fd_ = -1;
    };
    util::spawn_task(home, {.name = "platform.hangup_poller", .on_failure = std::move(broken)}, std::move(reading));
    return true;
  }

  // Watches `socket` for `waiter`: the key to forget it by, or 0 when it cannot.
  std::uint64_t add(int socket, const std::shared_ptr<Waiter>& waiter) {
    int fd;
    std::uint64_t key;
    {
      std::lock_guard lock(mutex_);
      if (fd_ < 0) return 0;
      fd = fd_;
      key = next_key_++;
      waiters_.emplace(key, Entry{waiter->executor, waiter});
    }
    epoll_event interest{};
    interest.events = EPOLLRDHUP | EPOLLONESHOT;
    interest.data.u64 = key;
    if (::epoll_ctl(fd, EPOLL_CTL_ADD, socket, &interest) == 0) return key;
    forget(key);
    return 0;
  }

  void forget(std::uint64_t key) {
    std::lock_guard lock(mutex_);
    waiters_.erase(key);
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    shut_ = true;
    waiters_.clear();
    set_.reset();  // closes the set; its pending wait is dropped with the context's handlers
    fd_ = -1;
  }

  // Where the set is read: the context itself rather than a strand of it.
  static asio::any_io_executor context_executor(const asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
      return strand->get_inner_executor();
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
      return strand->get_inner_executor();
    return executor;
  }

  // Ends when the context shuts down (the wait is cancelled), or with the
  // error that stops reading the set.
  static asio::awaitable<Status> run(HangupPoller& self) {
    std::array<epoll_event, 64> events;
    for (;;) {
      auto [ec] = co_await self.set_->async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
      if (ec == asio::error::operation_aborted) co_return Status{};
      if (ec) co_return fail(Error(ec.message()).context("waiting on the hang-up set failed"));
      int n;
      do {
        n = ::epoll_wait(self.fd_, events.data(), static_cast<int>(events.size()), 0);
        if (n < 0 && errno != EINTR) co_return fail(Error::last_os_error().context("reading the hang-up set failed"));
        std::lock_guard lock(self.mutex_);
        for (int i = 0; i < n; ++i) {
          auto found = self.waiters_.find(events[static_cast<std::size_t>(i)].data.u64);
          if (found == self.waiters_.end()) continue;
          auto [executor, waiter] = std::move(found->second);
          self.waiters_.erase(found);
          asio::post(executor, [waiter = std::move(waiter)] {
            if (auto w = waiter.lock()) {
              w->gone = true;
              w->signal.cancel();
            }
          });
        }
      } while (n == static_cast<int>(events.size()));
    }
  }

  std::mutex mutex_;
  std::optional<asio::posix::stream_descriptor> set_;
  int fd_ = -1;
  struct Entry {
    asio::any_io_executor executor;
    std::weak_ptr<Waiter> waiter;
  };
  std::unordered_map<std::uint64_t, Entry> waiters_;
  std::uint64_t next_key_ = 1;
  bool shut_ = false;
};

HangupPoller& poller_of(const asio::any_io_executor& executor) {
  return asio::use_service<HangupPoller>(asio::query(executor, asio::execution::context));
}

}  // namespace

struct HangupWatch::Impl {
  std::shared_ptr<Waiter> waiter;
  HangupPoller* poller = nullptr;  // none where the socket could not be watched
  std::uint64_t key = 0;
};

void HangupWatch::prepare(const asio::any_io_executor& executor) { (void)poller_of(executor).ready(executor); }

HangupWatch::HangupWatch(const asio::any_io_executor& executor, tcp::socket& socket) : impl_(std::make_unique<Impl>()) {
  impl_->waiter = std::make_shared<Waiter>(executor);
  auto& poller = poller_of(executor);
  if (!poller.ready(executor)) return;
  impl_->key = poller.add(socket.native_handle(), impl_->waiter);
  if (impl_->key != 0) impl_->poller = &poller;
}

HangupWatch::~HangupWatch() {
  if (impl_->poller) impl_->poller->forget(impl_->key);
}

#else

struct HangupWatch::Impl {
  std::shared_ptr<Waiter> waiter;
};

void HangupWatch::prepare(const asio::any_io_executor&) {}

HangupWatch::HangupWatch(const asio::any_io_executor& executor, tcp::socket&) : impl_(std::make_unique<Impl>()) {
  impl_->waiter = std::make_shared<Waiter>(executor);
}

HangupWatch::~HangupWatch() = default;

#endif

asio::awaitable<void> HangupWatch::wait() {
  auto waiter = impl_->waiter;
  if (!waiter->gone) co_await waiter->signal.async_wait(kTuple);
}

}  // namespace relay::platform
