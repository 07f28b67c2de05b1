#pragma once
// The program's report of a failed background task (see util/task.hpp): one
// error event naming the task and what ended it.

#include "util/task.hpp"

namespace relay::log {

// Writes "background task failed" at error level with the fields `task` and `error`.
void task_failed(const util::TaskFailure& failure);

}  // namespace relay::log
