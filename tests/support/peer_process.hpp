#pragma once
// A helper program (a fake peer) run beside a test: started with arguments,
// read line by line from its standard output, killed when the test is done.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace relay::testing {

class PeerProcess {
 public:
  // Starts `argv[0]` with the rest as arguments; standard error goes to the test's.
  explicit PeerProcess(std::vector<std::string> argv);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The next line of its output (without the line feed), or none after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Every line that arrives within `window`.
  std::vector<std::string> read_lines_for(std::chrono::milliseconds window);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
};

// The path of a peer script in tests/peers.
std::string peer_script(const std::string& name);

}  // namespace relay::testing
