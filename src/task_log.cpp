#include "task_log.hpp"

#include "logging.hpp"

namespace relay::log {

void task_failed(const util::TaskFailure& failure) {
  RELAY_ERROR("quorvane_relay::task", "background task failed", log::field("task", failure.task),
              log::field("error", failure.error));
}

}  // namespace relay::log
