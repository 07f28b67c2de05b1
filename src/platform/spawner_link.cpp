// The relay's side of the spawner: starting it, one request at a time, and
// what happens when it dies.
#ifndef _WIN32

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/descriptor_limit.hpp"
#include "platform/process_internal.hpp"
#include "platform/spawner.hpp"

namespace relay::platform {

namespace wire = spawner_wire;
using detail::spawn_error;
using Clock = std::chrono::steady_clock;

namespace {

// How long a spawn request may wait for its reply: the spawner answers once
// the child has run exec, so only a spawner that hangs takes this long.
constexpr int kReplyLimitMs = 60'000;
// A spawner that dies sooner after its start is started again only when the
// next child is asked for, so a spawner that cannot live never spins.
constexpr auto kShortLife = std::chrono::seconds(1);

struct Link {
  std::mutex mutex;
  int sock = -1;  // its number stays once given out: a new spawner's socket is moved onto it
  pid_t pid = -1;
  unsigned long generation = 0;
  Clock::time_point started_at{};
  std::vector<pid_t> groups;  // started by this generation and not yet released
  std::function<void(const Error&)> report;
  std::thread watcher;  // started with the first spawner; sleeps in poll for the life of the process
  // serve is a child subreaper: what a dead spawner leaves behind (a child it
  // had not yet reported, orphans it had inherited) comes to us to be killed.
  bool takes_orphans = false;
};

// Never destroyed: children are dropped (and released) while the process exits.
Link& link() {
  static Link* instance = new Link();
  return *instance;
}

void report_fault(Link& l, const Error& error) {
  if (l.report) {
    l.report(error);
    return;
  }
  std::fprintf(stderr, "%s\n", error.message().c_str());
}

std::string describe_exit(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit code " + std::to_string(WEXITSTATUS(status));
}

// Forks a new spawner; its socket takes the number the old one had.
bool fork_spawner_locked(Link& l) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  // Children get the limit the relay was started with, not the one it raised for its connections.
  const std::uint64_t child_limit = descriptor_limit_before_raise();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pair[0]);
    detail::run_spawner(pair[1], child_limit);
  }
  const int fork_errno = errno;
  ::close(pair[1]);
  if (pid < 0) {
    ::close(pair[0]);
    errno = fork_errno;
    return false;
  }
  if (l.sock < 0) {
    l.sock = pair[0];
  } else {
    ::dup3(pair[0], l.sock, O_CLOEXEC);
    ::close(pair[0]);
  }
  l.pid = pid;
  l.started_at = Clock::now();
  ++l.generation;
  return true;
}

// The processes whose parent is this one, with their process groups.
std::vector<std::pair<pid_t, pid_t>> own_children() {
  std::vector<std::pair<pid_t, pid_t>> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = ::getpid();
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold anything, so read after its last ')'.
    const char* rest = std::strrchr(text, ')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (rest == nullptr || std::sscanf(rest + 1, " %c %d %d", &state, &ppid, &pgrp) != 3 || ppid != self) continue;
    found.emplace_back(static_cast<pid_t>(std::atoi(entry->d_name)), static_cast<pid_t>(pgrp));
  }
  ::closedir(proc);
  return found;
}

// Kills and reaps every process that came to us from the dead spawner, and
// what comes after them as they die; gives up after about a second.
std::size_t kill_orphans() {
  std::size_t killed = 0;
  const pid_t own_group = ::getpgrp();
  const auto until = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    auto children = own_children();
    if (children.empty() || Clock::now() > until) break;
    for (auto [pid, group] : children) {
      if (group > 1 && group != own_group) ::kill(-group, SIGKILL);
      ::kill(pid, SIGKILL);
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) ++killed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return killed;
}

void watch(Link& l);

void start_watching_locked(Link& l) {
  if (!l.watcher.joinable()) l.watcher = std::thread([&l] { watch(l); });
}

// The spawner closed its end (it died, or ended itself): reap it, kill what
// it started, say so, and start another unless it died young.
void spawner_died_locked(Link& l, bool restart) {
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(l.pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  const bool young = Clock::now() - l.started_at < kShortLife;
  for (pid_t group : l.groups) ::kill(-group, SIGKILL);
  const std::size_t killed = l.groups.size();
  l.groups.clear();
  l.pid = -1;
  std::string what = "the process spawner (pid " + std::to_string(reaped > 0 ? reaped : 0) + ") ended with " +
                     (reaped > 0 ? describe_exit(status) : std::string("an unknown status")) + "; the " +
                     std::to_string(killed) + " child process group(s) it had started were killed";
  if (l.takes_orphans) {
    if (const std::size_t orphans = kill_orphans(); orphans > 0)
      what += ", and " + std::to_string(orphans) + " process(es) it left behind";
  }
  if (restart && !young) {
    if (fork_spawner_locked(l)) what += "; a new spawner was started";
    else what += "; no new spawner could be started: " + Error::last_os_error().message();
  } else {
    what += "; a new spawner starts with the next child";
  }
  report_fault(l, Error(what));
}

void watch(Link& l) {
  int fd = -1;
  {
    std::lock_guard lock(l.mutex);
    fd = l.sock;
  }
  for (;;) {
    pollfd p{fd, POLLRDHUP, 0};
    int r = ::poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    std::unique_lock lock(l.mutex);
    if (l.pid < 0) {
      // Dead and not restarted: look again once a new one runs.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    pollfd again{fd, POLLRDHUP, 0};
    if (::poll(&again, 1, 0) == 1 && (again.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)))
      spawner_died_locked(l, true);
  }
}

bool ensure_running_locked(Link& l) {
  if (l.pid > 0) return true;
  if (!fork_spawner_locked(l)) return false;
  start_watching_locked(l);
  return true;
}

bool send_request(int sock, const wire::RequestHead& head, std::string_view payload, std::span<const int> fds) {
  iovec iov{const_cast<wire::RequestHead*>(&head), sizeof head};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * wire::kMaxFds)] = {};
  if (!fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t n = 0;
  do {
    n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof head)) return false;
  while (!payload.empty()) {
    n = ::send(sock, payload.data(), payload.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    payload.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The reply and its descriptor; false when the spawner is gone or hangs.
bool receive_reply(int sock, wire::ReplyHead& head, int& fd) {
  fd = -1;
  pollfd p{sock, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, kReplyLimitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  const wire::Received got = wire::receive_head(sock, &head, sizeof head, &fd, 1);
  if (got.bytes != static_cast<ssize_t>(sizeof head)) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    return false;
  }
  return true;
}

}  // namespace

void start_spawner() {
  Link& l = link();
  std::lock_guard lock(l.mutex);
  l.takes_orphans = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  ensure_running_locked(l);
}

void on_spawner_fault(std::function<void(const Error&)> report) {
  Link& l = link();
  std::lock_guard lock(l.mutex);
  l.report = std::move(report);
}

long spawner_pid() {
  Link& l = link();
  std::lock_guard lock(l.mutex);
  return l.pid;
}

namespace detail {

std::expected<SpawnedChild, SpawnError> spawn_through_spawner(wire::RequestHead head, std::string_view payload,
                                                              std::span<const int> fds) {
  if (payload.size() > wire::kMaxPayload || head.argc + head.envc > wire::kMaxStrings)
    return std::unexpected(spawn_error(SpawnStage::exec, Error::from_errno(E2BIG)));
  head.kind = wire::kSpawn;
  head.payload = static_cast<std::uint32_t>(payload.size());
  Link& l = link();
  std::lock_guard lock(l.mutex);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!ensure_running_locked(l)) return std::unexpected(spawn_error(SpawnStage::setup, Error::last_os_error()));
    wire::ReplyHead reply;
    int status_fd = -1;
    const bool sent = send_request(l.sock, head, payload, fds);
    if (sent && receive_reply(l.sock, reply, status_fd)) {
      if (reply.pid <= 0) {
        if (status_fd >= 0) ::close(status_fd);
        return std::unexpected(
            spawn_error(static_cast<SpawnStage>(reply.stage), Error::from_errno(reply.error)));
      }
      if (status_fd < 0) {
        ::kill(-reply.pid, SIGKILL);
        return std::unexpected(spawn_error(SpawnStage::setup, Error("the spawner sent no status pipe")));
      }
      ::fcntl(status_fd, F_SETFL, ::fcntl(status_fd, F_GETFL) | O_NONBLOCK);
      l.groups.push_back(reply.pid);
      return SpawnedChild{reply.pid, status_fd, l.generation};
    }
    // Gone, or hanging: end it for good. A request it may have read is never
    // sent again (its child may have run); one it never took is, once, to a new one.
    ::kill(l.pid, SIGKILL);
    spawner_died_locked(l, false);
    if (sent) return std::unexpected(spawn_error(SpawnStage::setup, Error("the process spawner ended before it answered")));
  }
  return std::unexpected(spawn_error(SpawnStage::setup, Error("the process spawner does not answer")));
}

void release_child(pid_t pid, unsigned long generation) {
  Link& l = link();
  std::lock_guard lock(l.mutex);
  if (generation != l.generation || l.pid < 0) return;
  std::erase(l.groups, pid);
  wire::RequestHead head;
  head.kind = wire::kRelease;
  head.pid = pid;
  send_request(l.sock, head, {}, {});
}

}  // namespace detail
}  // namespace relay::platform

#endif
