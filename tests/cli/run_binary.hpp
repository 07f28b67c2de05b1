#pragma once
// Runs the built program in a child process with a chosen environment and
// collects its exit status and both output streams.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace relay::testing {

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
  std::size_t input_read = 0;  // bytes of the given standard input the child consumed
};

// `env` entries replace or (with no value) remove variables of the current
// environment. The child is killed after `timeout_seconds`.
RunResult run_relay(const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env = {},
                    int timeout_seconds = 20);

// The same with `input` as standard input (a file, so the child reads it at its
// own pace and `input_read` shows where it stopped); run_relay gives /dev/null.
RunResult run_relay_with_input(const std::vector<std::string>& args, const std::string& input,
                               const std::map<std::string, std::optional<std::string>>& env = {},
                               int timeout_seconds = 20);

// The same in `cwd` as the child's current directory.
RunResult run_relay_in(const std::string& cwd, const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env = {},
                       int timeout_seconds = 20);

}  // namespace relay::testing
