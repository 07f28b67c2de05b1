#include "util/task.hpp"

#include <atomic>

namespace relay::util {

namespace {
std::atomic<TaskReporter> fallback{nullptr};
}  // namespace

void set_fallback_task_reporter(TaskReporter report) { fallback.store(report, std::memory_order_release); }

TaskReporter fallback_task_reporter() { return fallback.load(std::memory_order_acquire); }

}  // namespace relay::util
