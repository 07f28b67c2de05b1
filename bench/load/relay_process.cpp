#include "load/relay_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sched.h>

#include <fstream>
#include <algorithm>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

extern char** environ;

namespace relay::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The bench's own environment with the relay's folders moved into `home`.
std::vector<std::string> child_environment(const TempHome& home) {
  const std::vector<std::string> own = {
      "HOME=" + home.path().string(),
      "XDG_CONFIG_HOME=" + home.config_home().string(),
      std::string("NO_COLOR=1"),
  };
  // RUST_LOG goes too: the server logs at its default level, as users run it.
  const std::string_view dropped[] = {"HOME=", "XDG_CONFIG_HOME=", "NO_COLOR=", "RUST_LOG="};
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (std::none_of(std::begin(dropped), std::end(dropped), [&](std::string_view d) { return entry.starts_with(d); }))
      out.emplace_back(entry);
  }
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

}  // namespace

Result<std::uint16_t> free_loopback_port() {
  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("Cannot find a free loopback port"));
  return acceptor.local_endpoint().port();
}

std::optional<std::string> health_answer(std::uint16_t port) {
  try {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(answer, 1 << 20), ec);
    if (ec && ec != asio::error::eof) return std::nullopt;
    if (!answer.starts_with("HTTP/1.1 200 ")) return std::nullopt;
    return answer;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> health_head(std::uint16_t port) {
  auto answer = health_answer(port);
  if (!answer) return std::nullopt;
  return answer->substr(0, answer->find("\r\n\r\n") + 2);
}

std::filesystem::path relay_binary() { return RELAY_BINARY; }

Result<RelayProcess> RelayProcess::start(const TempHome& home, std::chrono::seconds ready_within,
                                         std::optional<unsigned> cpu) {
  RELAY_TRY(port, free_loopback_port());
  auto log = home.path() / "relay.log";
  auto env_strings = child_environment(home);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{relay_binary().string(), "serve", "--host", "127.0.0.1", "--port",
                                       std::to_string(port)};
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A child inherits the affinity of the thread that starts it, so the
  // server's threads are on the one core from their start.
  cpu_set_t own;
  CPU_ZERO(&own);
  if (cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(*cpu, &one);
    if (::sched_getaffinity(0, sizeof own, &own) != 0 || ::sched_setaffinity(0, sizeof one, &one) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return fail(Error::last_os_error().context("Cannot pin the relay to one core"));
    }
  }
  pid_t pid = -1;
  int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  if (cpu) ::sched_setaffinity(0, sizeof own, &own);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return fail(Error::from_errno(err).context("Cannot start " + arg_strings[0]));

  RelayProcess process(pid, port, log);
  const auto deadline = std::chrono::steady_clock::now() + ready_within;
  while (!health_answer(port)) {
    if (!process.running()) return fail("The relay exited during start-up:\n" + process.log_tail());
    if (std::chrono::steady_clock::now() > deadline)
      return fail("The relay did not answer /health in time:\n" + process.log_tail());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return process;
}

bool RelayProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::string RelayProcess::log_tail() const {
  std::ifstream in(log_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  std::string out;
  for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

RelayProcess::~RelayProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace relay::bench
