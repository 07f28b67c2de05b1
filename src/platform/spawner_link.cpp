// The relay's side of the spawner: the socket, its queue, and the link thread
// that starts spawners and deals with one that died or stopped answering.
//
// The mutex guards the socket and the queue; it is held only for steps that
// never wait (a send that takes what the socket has room for, a look at the
// queue), so a worker that sends or releases is never held by the spawner.
//
// A spawner is taken for hung when it owes something (a request not wholly
// sent, or a start it took and has not answered) and has shown no progress
// for the exchange limit: no start answered, nothing taken from a full
// socket. How old one request is says nothing about the spawner it waits on
// now: a request retried into a new spawner waits afresh.
#ifndef _WIN32

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/descriptor_limit.hpp"
#include "platform/process_internal.hpp"
#include "platform/spawner.hpp"
#include "util/test_hook.hpp"

namespace relay::platform {

namespace wire = spawner_wire;
using detail::spawn_error;
using Clock = std::chrono::steady_clock;

namespace detail {
// Guarded by the link's mutex.
struct SpawnTicket {
  bool queued = true;          // not yet wholly sent
  std::uint32_t sent_to = 0;   // the spawner its descriptors went to
  Clock::time_point handed_at;  // queued for the spawner it waits on now (again when retried)
  bool settled = false;        // its answer was taken, or its caller gave it up
};
}  // namespace detail

namespace {

// How long one exchange with the spawner may take, sending included: a start
// is answered once the child has run exec, which takes milliseconds, so only
// a spawner that hangs (or is stopped) takes this long.
constexpr auto kExchangeLimit = std::chrono::seconds(30);
// A spawner that dies sooner after its start is started again only when the
// next child is asked for, so a spawner that cannot live never spins.
constexpr auto kShortLife = std::chrono::seconds(1);
// Spawn requests waiting to be sent; releases add at most one per child a
// spawner holds (it holds a bounded number).
constexpr std::size_t kMaxQueuedSpawns = 16384;
// Spawners killed for not answering that are remembered, so that their
// callers' answers say so.
constexpr std::size_t kHungRemembered = 16;
// How long a caller that found its spawner gone waits for the link to have
// dealt with that end (and kept the exits it found).
constexpr auto kEndHandledWithin = std::chrono::seconds(2);

Clock::duration exchange_limit() {
  return util::test_hook_millis("QUORVANE_RELAY_TEST_SPAWNER_DEADLINE_MS").value_or(kExchangeLimit);
}

std::string seconds_text(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", std::chrono::duration<double>(d).count());
  return text;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void close_all(std::vector<int>& fds) {
  for (int& fd : fds) close_fd(fd);
  fds.clear();
}

// One message for the spawner: a spawn request or a release.
struct Exchange {
  explicit Exchange(detail::SpawnRequest r) : request(std::move(r)) {}

  detail::SpawnRequest request;
  std::shared_ptr<detail::SpawnTicket> ticket;  // a spawn's
  std::size_t sent = 0;                         // bytes of the head and payload written
  bool retried = false;

  bool is_spawn() const { return request.head.kind == wire::kSpawn; }
  std::size_t size() const { return sizeof request.head + request.payload.size(); }
  // Answers a spawn that will never be sent, on its status pipe.
  void refuse(std::int32_t stage, int error) {
    if (!is_spawn() || sent > 0 || request.fds.empty()) return;
    wire::StartRecord record;
    record.stage = stage;
    record.error = error;
    [[maybe_unused]] ssize_t n = ::send(request.fds.front(), &record, sizeof record, MSG_NOSIGNAL);
  }
};

using Queue = std::deque<std::unique_ptr<Exchange>>;

struct Link {
  std::mutex mutex;
  int sock = -1;  // -1 while no spawner runs
  pid_t pid = -1;
  std::uint32_t generation = 0;
  Queue queue;  // not yet wholly sent; only the first may be partly sent
  std::size_t queued_spawns = 0;
  std::unordered_set<pid_t> groups;  // adopted from this spawner and not released
  bool hung = false;                 // a caller found it without progress for the limit
  std::size_t unanswered = 0;        // starts this spawner took whose answer nobody has taken yet
  Clock::time_point quiet_since{};   // since then it has owed something and shown no progress
  bool blocked = false;              // the last send found the socket full
  std::uint32_t ending = 0;          // the spawner whose end the link thread is dealing with
  std::deque<std::uint32_t> hung_generations;  // the last spawners killed for not answering
  // Exits of adopted children that had ended when their spawner died before
  // it told of them; taken by their waiters, dropped with the child.
  std::unordered_map<pid_t, std::pair<std::uint32_t, wire::ExitRecord>> left_exits;
  std::function<void(const Error&)> report;
  bool takes_orphans = false;  // serve is a child subreaper: what a dead spawner leaves comes to it
  std::thread thread;          // the link thread, for the life of the process
  int wake = -1;               // an eventfd the link thread polls

  const Clock::duration limit = exchange_limit();

  // The link thread's own (or the starting thread's, before the link thread runs).
  Clock::time_point started_at{};
};

// Never destroyed: children are dropped (and released) while the process exits.
Link& link() {
  static Link* instance = new Link();
  return *instance;
}

void wake(Link& l) {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(l.wake, &one, sizeof one);
}

void report_fault(Link& l, const Error& error) {
  std::function<void(const Error&)> report;
  {
    std::lock_guard lock(l.mutex);
    report = l.report;
  }
  if (report) {
    report(error);
    return;
  }
  std::fprintf(stderr, "%s\n", error.message().c_str());
}

std::string describe_exit(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit code " + std::to_string(WEXITSTATUS(status));
}

// Something is owed by the running spawner. Under the mutex.
bool owes_locked(const Link& l) { return l.unanswered > 0 || !l.queue.empty(); }

// Sends from the front of the queue as far as the socket takes, never
// waiting; false when the link broke. Under the mutex.
bool send_locked(Link& l) {
  while (!l.queue.empty()) {
    Exchange& x = *l.queue.front();
    const std::size_t head = sizeof x.request.head;
    iovec iov[2];
    int parts = 0;
    if (x.sent < head) iov[parts++] = iovec{reinterpret_cast<char*>(&x.request.head) + x.sent, head - x.sent};
    const std::size_t payload_sent = x.sent > head ? x.sent - head : 0;
    if (payload_sent < x.request.payload.size())
      iov[parts++] = iovec{x.request.payload.data() + payload_sent, x.request.payload.size() - payload_sent};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(parts);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * wire::kMaxFds)] = {};
    const auto& fds = x.request.fds;
    if (x.sent == 0 && !fds.empty()) {
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    const ssize_t n = ::sendmsg(l.sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      l.blocked = true;
      return true;
    }
    // Room in a socket that was full: the spawner read from it.
    if (std::exchange(l.blocked, false)) l.quiet_since = Clock::now();
    if (x.sent == 0) {
      // The descriptors went along with the first byte: the spawner holds its own now.
      x.request.fds.clear();
      close_all(x.request.owned);
      if (x.ticket) x.ticket->sent_to = l.generation;
    }
    x.sent += static_cast<std::size_t>(n);
    if (x.sent < x.size()) continue;
    if (x.ticket) {
      x.ticket->queued = false;
      if (!x.ticket->settled) ++l.unanswered;
      --l.queued_spawns;
    }
    l.queue.pop_front();
  }
  return true;
}

// Queues `x`, sends what the socket takes now, and tells the link thread
// when something is left. Under the mutex.
bool hand_over_locked(Link& l, std::unique_ptr<Exchange> x) {
  // A spawner that owed nothing had nothing to show progress on until now.
  if (l.sock >= 0 && !owes_locked(l)) l.quiet_since = Clock::now();
  const bool first = l.queue.empty();
  l.queue.push_back(std::move(x));
  if (!first || l.sock < 0) return true;
  return !send_locked(l) || !l.queue.empty();
}

// Forks a new spawner and puts it in place; false (errno set) when it cannot.
bool fork_spawner(Link& l) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  wire::SpawnerSettings settings;
  // Children get the limit the relay was started with, not the one it raised
  // (or will raise) for its connections; the spawner itself holds descriptors
  // for every child, so it runs with the raised one.
  const std::uint64_t before = descriptor_limit_before_raise();
  settings.child_descriptors = before != 0 ? before : descriptor_limit();
  settings.own_descriptors = raisable_descriptor_limit();
  // A start that takes this long is given up by the spawner itself, well
  // before the relay would take the spawner for hung.
  settings.start_limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(l.limit).count() / 2;
  if (auto linger = util::test_hook_millis("QUORVANE_RELAY_TEST_FAILED_CHILD_LINGER_MS"))
    settings.failed_child_linger_ms = linger->count();
  {
    std::lock_guard lock(l.mutex);
    settings.generation = l.generation + 1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pair[0]);
    detail::run_spawner(pair[1], settings);
  }
  const int fork_errno = errno;
  ::close(pair[1]);
  if (pid < 0) {
    ::close(pair[0]);
    errno = fork_errno;
    return false;
  }
  ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  l.started_at = Clock::now();
  std::lock_guard lock(l.mutex);
  l.sock = pair[0];
  l.pid = pid;
  l.generation = settings.generation;
  l.unanswered = 0;
  l.blocked = false;
  l.quiet_since = l.started_at;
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

// The exits of the adopted children in `groups` that had ended before their
// spawner died: they are this process's children now (it takes orphans), not
// yet reaped. Before the groups are killed, so what is read is their own end.
std::vector<std::pair<pid_t, wire::ExitRecord>> exits_left_by(const std::unordered_set<pid_t>& groups) {
  std::vector<std::pair<pid_t, wire::ExitRecord>> found;
  for (pid_t pid : groups) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
      continue;
    wire::ExitRecord record;
    if (info.si_code == CLD_EXITED) record.code = info.si_status;
    else record.signal = info.si_status;
    found.emplace_back(pid, record);
  }
  return found;
}

// The spawner is gone (it closed its end, or did not answer in time and was
// killed): reap it, kill what it started, and say so. What it may have taken
// is never sent again (its child may have run; its caller reads the end of
// the status pipe); what it never took is, once, to the next one, whose
// limit it waits afresh.
void spawner_gone(Link& l, bool hung) {
  pid_t old_pid = -1;
  int old_sock = -1;
  std::uint32_t old_generation = 0;
  std::unordered_set<pid_t> groups;
  Queue dropped;
  {
    std::lock_guard lock(l.mutex);
    old_pid = std::exchange(l.pid, -1);
    old_sock = std::exchange(l.sock, -1);
    old_generation = l.generation;
    l.ending = old_generation;
    if (hung) {
      l.hung_generations.push_back(old_generation);
      if (l.hung_generations.size() > kHungRemembered) l.hung_generations.pop_front();
    }
    groups.swap(l.groups);
    Queue queue = std::move(l.queue);
    l.queue.clear();
    l.queued_spawns = 0;
    l.unanswered = 0;
    l.hung = false;
    const auto now = Clock::now();
    for (auto& x : queue) {
      if (x->is_spawn() && x->sent == 0 && !x->retried) {
        x->retried = true;
        x->ticket->handed_at = now;
        ++l.queued_spawns;
        l.queue.push_back(std::move(x));
      } else {
        x->refuse(wire::kNotTaken, 0);
        dropped.push_back(std::move(x));
      }
    }
  }
  dropped.clear();
  close_fd(old_sock);
  // Dead already, or dying; or alive behind a link that broke otherwise, and
  // then ended here, so the wait below cannot hang.
  if (!hung) ::kill(old_pid, SIGKILL);
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(old_pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  const bool young = Clock::now() - l.started_at < kShortLife;
  if (l.takes_orphans) {
    auto exits = exits_left_by(groups);
    std::lock_guard lock(l.mutex);
    for (auto& [pid, record] : exits) l.left_exits[pid] = {old_generation, record};
  }
  {
    std::lock_guard lock(l.mutex);
    l.ending = 0;
  }
  for (pid_t group : groups) ::kill(-group, SIGKILL);

  std::string what = "the process spawner (pid " + std::to_string(old_pid) + ") ";
  if (hung) what += "did not answer within " + seconds_text(l.limit) + " and was killed";
  else what += "ended with " + (reaped > 0 ? describe_exit(status) : std::string("an unknown status"));
  what += "; the " + std::to_string(groups.size()) + " child process group(s) it had started were killed";
  if (l.takes_orphans) {
    if (const std::size_t orphans = kill_orphans(); orphans > 0)
      what += ", and " + std::to_string(orphans) + " process(es) it left behind";
  }
  if (!hung && !young) {
    if (fork_spawner(l)) what += "; a new spawner was started";
    else what += "; no new spawner could be started: " + Error::last_os_error().message();
  } else {
    what += "; a new spawner starts with the next child";
  }
  report_fault(l, Error(what));
}

// Without a spawner while spawns wait: a new one, or their failure.
void start_for_waiting(Link& l) {
  if (fork_spawner(l)) return;
  const int err = errno;
  Queue dropped;
  {
    std::lock_guard lock(l.mutex);
    dropped.swap(l.queue);
    l.queued_spawns = 0;
  }
  for (auto& x : dropped) x->refuse(wire::kNoSpawner, err);
}

void run_link(Link& l) {
  for (;;) {
    bool kill_it = false, broken = false, start = false;
    int sock = -1;
    bool sending = false;
    std::optional<Clock::time_point> quiet_limit;
    {
      std::lock_guard lock(l.mutex);
      sock = l.sock;
      if (sock < 0) {
        start = l.queued_spawns > 0;
      } else if (l.hung) {
        kill_it = true;
      } else {
        if (!l.queue.empty()) {
          broken = !send_locked(l);
          sending = !l.queue.empty();
        }
        if (owes_locked(l)) {
          quiet_limit = l.quiet_since + l.limit;
          kill_it = *quiet_limit <= Clock::now();
        }
      }
    }
    if (kill_it) {
      ::kill(l.pid, SIGKILL);
      spawner_gone(l, true);
      continue;
    }
    if (broken) {
      spawner_gone(l, false);
      continue;
    }
    if (start) {
      start_for_waiting(l);
      continue;
    }
    int timeout_ms = -1;
    if (quiet_limit) {
      // Progress that callers see moves the limit without waking this thread: looked at again then.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*quiet_limit - Clock::now()).count();
      timeout_ms = static_cast<int>(std::max<long long>(left, 0));
    }
    pollfd watch[2] = {{l.wake, POLLIN, 0}, {sock, 0, 0}};
    nfds_t count = 1;
    if (sock >= 0) {
      // The spawner never writes on the socket: readable is its end.
      watch[1].events = static_cast<short>(POLLIN | POLLRDHUP | (sending ? POLLOUT : 0));
      count = 2;
    }
    const int ready = ::poll(watch, count, timeout_ms);
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ready <= 0) continue;
    if (watch[0].revents & POLLIN) {
      std::uint64_t counter = 0;
      [[maybe_unused]] ssize_t n = ::read(l.wake, &counter, sizeof counter);
    }
    if (count == 2 && (watch[1].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) spawner_gone(l, false);
  }
}

// Starts the link thread once; under the mutex.
bool start_link_locked(Link& l) {
  if (l.thread.joinable()) return true;
  if (l.wake < 0) l.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l.wake < 0) return false;
  l.thread = std::thread([&l] { run_link(l); });
  return true;
}

}  // namespace

void start_spawner() {
  Link& l = link();
  {
    std::lock_guard lock(l.mutex);
    if (l.thread.joinable()) return;
    l.takes_orphans = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  }
  // Forked here, before the link thread exists, while the process may still be small.
  fork_spawner(l);
  std::lock_guard lock(l.mutex);
  start_link_locked(l);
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

SpawnRequest::SpawnRequest(SpawnRequest&& other) noexcept
    : head(other.head),
      payload(std::move(other.payload)),
      fds(std::move(other.fds)),
      owned(std::move(other.owned)) {
  other.fds.clear();
  other.owned.clear();
}

SpawnRequest::~SpawnRequest() { close_all(owned); }

std::expected<Submitted, SpawnError> submit_spawn(SpawnRequest request) {
  if (request.payload.size() > wire::kMaxPayload || request.head.argc + request.head.envc > wire::kMaxStrings)
    return std::unexpected(spawn_error(SpawnStage::exec, Error::from_errno(E2BIG)));
  request.head.kind = wire::kSpawn;
  request.head.payload = static_cast<std::uint32_t>(request.payload.size());
  Link& l = link();
  auto x = std::make_unique<Exchange>(std::move(request));
  x->ticket = std::make_shared<SpawnTicket>();
  x->ticket->handed_at = Clock::now();
  Submitted submitted{x->ticket->handed_at + l.limit, x->ticket};
  bool left = false;
  {
    std::lock_guard lock(l.mutex);
    if (l.queued_spawns >= kMaxQueuedSpawns)
      return std::unexpected(spawn_error(SpawnStage::setup, Error::from_errno(EAGAIN)));
    if (!start_link_locked(l)) return std::unexpected(spawn_error(SpawnStage::setup, Error::last_os_error()));
    ++l.queued_spawns;
    left = hand_over_locked(l, std::move(x));
  }
  if (left) wake(l);
  return submitted;
}

std::expected<std::chrono::steady_clock::time_point, SpawnError> spawn_overdue(
    const std::shared_ptr<SpawnTicket>& ticket) {
  Link& l = link();
  bool hung = false;
  {
    std::lock_guard lock(l.mutex);
    const auto due = ticket->handed_at + l.limit;
    if (Clock::now() < due) return due;  // retried into a new spawner since
    // Its spawner is hung only when nothing at all moved for the limit.
    hung = l.sock >= 0 && owes_locked(l) && Clock::now() - l.quiet_since >= l.limit;
    if (hung) l.hung = true;
  }
  if (hung) wake(l);
  return std::unexpected(
      spawn_error(SpawnStage::setup, Error("the process spawner did not answer within " + seconds_text(l.limit))));
}

void start_settled(const std::shared_ptr<SpawnTicket>& ticket, const wire::StartRecord* record) {
  Link& l = link();
  std::unique_ptr<Exchange> dropped;
  std::lock_guard lock(l.mutex);
  if (ticket->settled) return;
  ticket->settled = true;
  if (ticket->queued) {
    // Nobody waits for it any more: a request not begun is taken back.
    auto it = std::find_if(l.queue.begin(), l.queue.end(), [&](const auto& x) { return x->ticket == ticket; });
    if (it != l.queue.end() && (*it)->sent == 0) {
      dropped = std::move(*it);
      l.queue.erase(it);
      --l.queued_spawns;
    }
  } else if (ticket->sent_to == l.generation && l.sock >= 0 && l.unanswered > 0) {
    --l.unanswered;
  }
  // An answer of the running spawner is its progress.
  if (record != nullptr && record->generation == l.generation && l.sock >= 0) l.quiet_since = Clock::now();
}

Error spawner_end_error(const std::shared_ptr<SpawnTicket>& ticket) {
  Link& l = link();
  std::lock_guard lock(l.mutex);
  const bool hung = ticket->sent_to != 0 && std::find(l.hung_generations.begin(), l.hung_generations.end(),
                                                      ticket->sent_to) != l.hung_generations.end();
  if (hung) return Error("the process spawner did not answer within " + seconds_text(l.limit));
  return Error("the process spawner ended before it answered");
}

SpawnError start_failure(const wire::StartRecord& record) {
  switch (record.stage) {
    case wire::kNotStartedInTime:
      return spawn_error(SpawnStage::exec, Error("the program had not started after " +
                                                 seconds_text(link().limit / 2) + " and was killed"));
    case wire::kNoSpawner:
      return spawn_error(SpawnStage::setup,
                         Error("no process spawner could be started: " + Error::from_errno(record.error).message()));
    case wire::kNotTaken:
      return spawn_error(SpawnStage::setup, Error("the process spawner does not answer"));
    default:
      return spawn_error(static_cast<SpawnStage>(record.stage), Error::from_errno(record.error));
  }
}

bool adopt_child(pid_t pid, std::uint32_t generation) {
  Link& l = link();
  std::lock_guard lock(l.mutex);
  if (generation != l.generation || l.sock < 0) return false;
  l.groups.insert(pid);
  return true;
}

// Under the mutex: the release of `pid` queued, or nothing when its spawner is gone.
bool release_locked(Link& l, pid_t pid, std::uint32_t generation, std::unique_ptr<Exchange>& x) {
  if (auto it = l.left_exits.find(pid); it != l.left_exits.end() && it->second.first == generation)
    l.left_exits.erase(it);
  if (generation != l.generation || l.sock < 0) return false;
  l.groups.erase(pid);
  return hand_over_locked(l, std::move(x));
}

std::unique_ptr<Exchange> release_of(pid_t pid) {
  SpawnRequest release;
  release.head.kind = wire::kRelease;
  release.head.pid = pid;
  return std::make_unique<Exchange>(std::move(release));
}

void release_child(pid_t pid, std::uint32_t generation) {
  Link& l = link();
  auto x = release_of(pid);
  bool left = false;
  {
    std::lock_guard lock(l.mutex);
    left = release_locked(l, pid, generation, x);
  }
  if (left) wake(l);
}

void drop_unadopted(pid_t pid, std::uint32_t generation) {
  Link& l = link();
  auto x = release_of(pid);
  bool left = false;
  {
    // Under the mutex: while its spawner is the running one the child is
    // unreaped, so its group id is still its own.
    std::lock_guard lock(l.mutex);
    if (generation == l.generation && l.sock >= 0) {
      ::kill(-pid, SIGKILL);
    } else if (!l.takes_orphans) {
      // Nobody else kills what a spawner left behind.
      ::kill(-pid, SIGKILL);
    }
    left = release_locked(l, pid, generation, x);
  }
  if (left) wake(l);
}

std::optional<wire::ExitRecord> exit_left_behind(pid_t pid, std::uint32_t generation) {
  Link& l = link();
  std::lock_guard lock(l.mutex);
  auto it = l.left_exits.find(pid);
  if (it == l.left_exits.end() || it->second.first != generation) return std::nullopt;
  return it->second.second;
}

namespace {
// Under the mutex.
bool end_handled_locked(const Link& l, std::uint32_t generation) {
  return !(generation == l.generation && l.sock >= 0) && generation != l.ending;
}
}  // namespace

void kill_group(pid_t pid, std::uint32_t generation) {
  Link& l = link();
  std::lock_guard lock(l.mutex);
  if (!end_handled_locked(l, generation)) ::kill(-pid, SIGKILL);
}

bool spawner_end_handled(std::uint32_t generation) {
  Link& l = link();
  std::lock_guard lock(l.mutex);
  return end_handled_locked(l, generation);
}

Clock::duration spawner_end_patience() { return kEndHandledWithin; }

}  // namespace detail
}  // namespace relay::platform

#endif
