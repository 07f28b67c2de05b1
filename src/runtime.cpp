#include "runtime.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include "logging.hpp"

namespace relay::runtime {

namespace asio = boost::asio;

namespace {

// A worker's context, with the first half of its teardown callable on its
// own: the pending handlers of every context are destroyed before any
// context's services are, since a task of one worker may own an object of
// another's (a socket handed over by the acceptor, a broker reply's queue).
class WorkerContext : public asio::io_context {
 public:
  // One thread runs it: Asio then skips the hand-offs a shared queue needs.
  WorkerContext() : asio::io_context(1) {}
  using asio::execution_context::shutdown;
};

// A worker runs handlers until its context stops. A task that ends with an
// exception is logged and does not take the worker (or the process) down.
void work(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      RELAY_ERROR("quorvane_relay", "background task failed", log::field("error", e.what()));
    } catch (...) {
      RELAY_ERROR("quorvane_relay", "background task failed");
    }
  }
}

// The process's workers: set while a Workers lives, read from any thread.
std::vector<asio::any_io_executor> g_executors;
std::atomic<std::size_t> g_turn{0};

}  // namespace

struct Workers::Impl {
  std::vector<std::unique_ptr<WorkerContext>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::vector<std::thread> threads;
  bool stopped = false;
};

Workers::Workers(unsigned count) : impl_(std::make_unique<Impl>()) {
  count = std::max(1u, count);
  for (unsigned i = 0; i < count; ++i) {
    impl_->contexts.push_back(std::make_unique<WorkerContext>());
    impl_->keep_running.push_back(asio::make_work_guard(*impl_->contexts.back()));
  }
  try {
    for (auto& context : impl_->contexts) impl_->threads.emplace_back(work, std::ref(*context));
  } catch (...) {
    stop();
    throw;
  }
  g_executors.clear();
  for (auto& context : impl_->contexts) g_executors.push_back(context->get_executor());
}

Workers::~Workers() { stop(); }

asio::io_context& Workers::first() { return *impl_->contexts.front(); }

void Workers::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  for (auto& context : impl_->contexts) context->stop();
  for (auto& thread : impl_->threads) thread.join();
  g_executors.clear();
  impl_->keep_running.clear();
  // Destroying one context's handlers may queue handlers on another that is
  // already shut down: a second pass destroys those too.
  for (int pass = 0; pass < 2; ++pass)
    for (auto& context : impl_->contexts) context->shutdown();
}

std::span<const asio::any_io_executor> workers() { return g_executors; }

asio::any_io_executor next_worker(const asio::any_io_executor& fallback) {
  if (g_executors.empty()) return fallback;
  return g_executors[g_turn.fetch_add(1, std::memory_order_relaxed) % g_executors.size()];
}

asio::any_io_executor next_serial_worker(const asio::any_io_executor& fallback) {
  if (g_executors.empty()) return asio::make_strand(fallback);
  return next_worker(fallback);
}

}  // namespace relay::runtime
