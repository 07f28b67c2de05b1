#pragma once
// Small pieces shared by the platform files of the child-process core.

#include <string_view>
#include <utility>

#include <boost/system/error_code.hpp>

#include "error.hpp"
#include "platform/process.hpp"
#include "util/deadline.hpp"

namespace relay::platform::detail {

inline SpawnError spawn_error(SpawnStage stage, Error error) { return SpawnError{stage, std::move(error)}; }

inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A wait for a process's end raced against a deadline: true when the process
// ended first, false at the deadline. An error of the one that finished first
// means the wait as a whole was cancelled or failed.
inline Result<bool> ended_in_time(const util::DeadlineRace<boost::system::error_code>& race) {
  if (race.finished) {
    const auto& [ended_ec] = *race.finished;
    if (ended_ec) return fail(Error(ended_ec.message()));
    return true;
  }
  if (race.timer_error) return fail(Error(race.timer_error.message()));
  return false;
}

}  // namespace relay::platform::detail
