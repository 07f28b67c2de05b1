// Process entry: the task runtime (one worker thread per core) and the
// asynchronous main body run to completion on it.
#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/root.hpp"
#include "platform/allocator.hpp"
#include "platform/spawner.hpp"
#include "runtime.hpp"

int main(int argc, char** argv) {
  relay::platform::tune_allocator();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // `serve` starts children; they are forked by a helper that is forked here,
  // while this process is small and has one thread.
  if (auto parsed = relay::cli::Cli::parse_args(args);
      std::holds_alternative<relay::cli::Cli>(parsed) &&
      std::holds_alternative<relay::cli::serve::ServeCommand>(std::get<relay::cli::Cli>(parsed).command))
    relay::platform::start_spawner();

  std::optional<relay::runtime::Workers> runtime;
  try {
    runtime.emplace(std::thread::hardware_concurrency());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }

  int status = 1;
  try {
    auto body = boost::asio::co_spawn(runtime->first(), relay::cli::async_main(std::move(args)),
                                      boost::asio::use_future);
    status = body.get();
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", e.what());
  }
  // Tasks still running (background work of `serve`) end here.
  runtime->stop();
  return status;
}
