#pragma once
// The one way a background task starts.
//
// A task has a name. When it ends by an exception, or (for a task whose value
// is a `std::expected`) by an error, the failure is reported once under that
// name, then handed to the task's owner, who ends as a failure of its own: a
// reader's agent is killed, a session fails, a sink is dropped. Nothing a task
// does is left unseen, which `asio::detached` would allow: it drops the
// exception, and whoever waits for the task's work then waits for ever. A
// task cut short because its runtime shuts down (Asio's `operation_aborted`)
// has not failed and is neither reported nor handed on.
//
// This floor lies below the log, so the starter hands the reporter down; the
// program's is `log::task_failed` (task_log.hpp), which is also the fallback
// for tasks started below the log without one. Both callbacks run on the
// task's executor, after the task's frame is gone.

#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace relay::util {

// How a task failed.
struct TaskFailure {
  std::string_view task;  // its name
  std::string error;      // the exception's text, or the error's messages on one line
};

// Writes a failure where the program reports them.
using TaskReporter = void (*)(const TaskFailure&);

// The reporter of tasks whose spec names none (tasks of the floors below the
// log); the program sets its log's right after starting the log. Any thread.
void set_fallback_task_reporter(TaskReporter report);
TaskReporter fallback_task_reporter();

// What a task is started with.
struct TaskSpec {
  std::string_view name;  // static text, e.g. "acp.reader"
  TaskReporter report = nullptr;  // none: the fallback
  // The owner's end, after the report; may be empty when nobody waits on the task.
  std::function<void(const TaskFailure&)> on_failure = {};
};

namespace detail {

template <class T>
inline constexpr bool kIsExpected = false;
template <class V, class E>
inline constexpr bool kIsExpected<std::expected<V, E>> = true;

// The text of what a task threw; none when it was cut short by its runtime's shutdown.
inline std::optional<std::string> thrown_text(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) return std::nullopt;
    return std::string(e.what());
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("an exception of an unknown type");
  }
}

template <class E>
std::string error_text(const E& error) {
  if constexpr (requires { error.joined(); }) return error.joined();
  else if constexpr (requires { error.message(); }) return std::string(error.message());
  else return std::string("an error");
}

inline void failed(const TaskSpec& spec, std::string error) {
  const TaskFailure failure{spec.name, std::move(error)};
  if (TaskReporter report = spec.report ? spec.report : fallback_task_reporter()) report(failure);
  if (spec.on_failure) spec.on_failure(failure);
}

inline void ended(const TaskSpec& spec, std::exception_ptr thrown) {
  if (!thrown) return;
  if (auto text = thrown_text(thrown)) failed(spec, std::move(*text));
}

}  // namespace detail

namespace detail {

template <class T>
auto task_completion(TaskSpec spec) {
  if constexpr (std::is_void_v<T>) {
    return [spec = std::move(spec)](std::exception_ptr thrown) { ended(spec, thrown); };
  } else {
    return [spec = std::move(spec)](std::exception_ptr thrown, T value) {
      if (thrown) return ended(spec, thrown);
      if constexpr (kIsExpected<T>) {
        if (!value) failed(spec, error_text(value.error()));
      }
    };
  }
}

}  // namespace detail

// Starts `task` on `where` (an executor or an execution context) as a
// background task described by `spec`.
template <class Where, class T>
void spawn_task(Where&& where, TaskSpec spec, boost::asio::awaitable<T> task) {
  boost::asio::co_spawn(std::forward<Where>(where), std::move(task), detail::task_completion<T>(std::move(spec)));
}

// The same, cancelled through `slot` (a task whose owner stops it).
template <class Where, class T>
void spawn_task(Where&& where, TaskSpec spec, boost::asio::awaitable<T> task, boost::asio::cancellation_slot slot) {
  boost::asio::co_spawn(std::forward<Where>(where), std::move(task),
                        boost::asio::bind_cancellation_slot(slot, detail::task_completion<T>(std::move(spec))));
}

}  // namespace relay::util
