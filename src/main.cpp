// Process entry: the task runtime (one worker thread per core) and the
// asynchronous main body run to completion on it.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/root.hpp"
#include "logging.hpp"

namespace {

// A worker runs handlers until the runtime stops. A task that ends with an
// exception is logged and does not take the worker (or the process) down.
void work(boost::asio::io_context& runtime) {
  for (;;) {
    try {
      runtime.run();
      return;
    } catch (const std::exception& e) {
      RELAY_ERROR("quorvane_relay", "background task failed", relay::log::field("error", e.what()));
    } catch (...) {
      RELAY_ERROR("quorvane_relay", "background task failed");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  boost::asio::io_context runtime;
  auto keep_running = boost::asio::make_work_guard(runtime);
  std::vector<std::thread> workers;
  auto shut_down = [&] {
    runtime.stop();
    for (auto& worker : workers) worker.join();
  };
  try {
    unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) workers.emplace_back(work, std::ref(runtime));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    shut_down();
    return 1;
  }

  int status = 1;
  try {
    auto body = boost::asio::co_spawn(runtime, relay::cli::async_main(std::move(args)), boost::asio::use_future);
    status = body.get();
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", e.what());
  }
  // Tasks still running (background work of `serve`) end here.
  shut_down();
  return status;
}
