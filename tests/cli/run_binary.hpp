#pragma once
// Runs the built program in a child process with a chosen environment and
// collects its exit status and both output streams.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace relay::testing {

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// `env` entries replace or (with no value) remove variables of the current
// environment. The child is killed after `timeout_seconds`.
RunResult run_relay(const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env = {},
                    int timeout_seconds = 20);

}  // namespace relay::testing
