#include "run_binary.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/files.hpp"

extern char** environ;

namespace relay::testing {
namespace {

// A file holding `input`, unlinked at once and positioned at its start.
int input_file(const std::string& input) {
  char in_path[] = "/tmp/relay-test-in-XXXXXX";
  int fd = mkostemp(in_path, O_CLOEXEC);
  unlink(in_path);
  for (std::size_t done = 0; done < input.size();) {
    ssize_t n = write(fd, input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

RunResult run(const std::vector<std::string>& args, const std::optional<std::string>& input,
              const std::map<std::string, std::optional<std::string>>& env, int timeout_seconds,
              const std::optional<std::string>& cwd = std::nullopt) {
  // The child shares this descriptor's file offset, which tells how far it read.
  int in_fd = input ? input_file(*input) : open("/dev/null", O_RDONLY | O_CLOEXEC);
  char out_path[] = "/tmp/relay-test-out-XXXXXX";
  char err_path[] = "/tmp/relay-test-err-XXXXXX";
  int out_fd = mkstemp(out_path);
  int err_fd = mkstemp(err_path);

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) vars[name] = *value;
    else vars.erase(name);
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : vars) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{RELAY_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (cwd && chdir(cwd->c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out_fd);
  close(err_fd);

  RunResult result;
  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (input) result.input_read = static_cast<std::size_t>(lseek(in_fd, 0, SEEK_CUR));
  close(in_fd);
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  unlink(out_path);
  unlink(err_path);
  return result;
}

}  // namespace

RunResult run_relay(const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env, int timeout_seconds) {
  return run(args, std::nullopt, env, timeout_seconds);
}

RunResult run_relay_with_input(const std::vector<std::string>& args, const std::string& input,
                               const std::map<std::string, std::optional<std::string>>& env,
                               int timeout_seconds) {
  return run(args, input, env, timeout_seconds);
}

RunResult run_relay_in(const std::string& cwd, const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env, int timeout_seconds) {
  return run(args, std::nullopt, env, timeout_seconds, cwd);
}

}  // namespace relay::testing
