#pragma once
// Bounds a call that might open a FIFO planted by the test and wait there for
// a reader: the call runs on a thread of its own, and when it has not returned
// in time the FIFO's reading end is opened, which lets a waiting writer go on,
// so the test always ends.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace relay::testing {

// True when `work` returned within `limit`; false when it had to be released
// from the FIFO at `fifo` (it has returned by then as well).
inline bool returns_without_a_reader(const std::function<void()>& work, const std::filesystem::path& fifo,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::packaged_task<void()> task(work);
  auto done = task.get_future();
  std::thread runner(std::move(task));
  const bool in_time = done.wait_for(limit) == std::future_status::ready;
  int reader = -1;
  if (!in_time) reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // With a reader the writer's open returns; what it writes fits the pipe.
  runner.join();
  if (reader >= 0) ::close(reader);
  return in_time;
}

}  // namespace relay::testing
