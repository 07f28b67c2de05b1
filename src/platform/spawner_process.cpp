// The spawner's side: a loop of system calls only.
//
// The spawner may be forked from a relay that runs many threads, so from the
// fork on it must not take a lock another thread may have held: no heap, no
// standard library beyond plain functions on its own memory, only
// async-signal-safe calls. Its buffers come from mmap.
//
// It never waits inside one child's start: a child runs up to exec on its own
// (spawner_child.hpp) and tells how its start went through a close-on-exec
// pipe, which the loop polls beside the relay's socket. Many starts may be
// under way at once; each is answered on the child's status pipe when its
// start pipe closes (exec done) or carries the failure, or killed when it has
// not run exec within the start limit (a program on a hung mount). The loop
// never waits for the relay either: it only reads the socket.
#ifndef _WIN32

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sched.h>
#include <sys/uio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/spawner.hpp"
#include "platform/spawner_child.hpp"
#include "platform/spawner_wire.hpp"

namespace relay::platform::detail {

namespace {

namespace wire = spawner_wire;

// A child the spawner started, until the relay has let it be reaped.
struct Entry {
  pid_t pid;
  int status_fd;   // the status pipe's write end; -1 once the exit was written (or nobody reads it)
  int start_fd;    // the start pipe until it closed or told of a failure, else -1
  void* region;    // the child's stack and plan: see free_region
  std::size_t region_size;
  long started_ms;
  bool answered;   // its StartRecord was written
  bool ended;
  bool released;
};

constexpr std::size_t kMaxChildren = 8192;
// The signals the spawner ignores: terminal signals are the relay's to act on
// (its end reaches the spawner as end of file), and a write to a gone peer is
// an error, not the end.
constexpr int kIgnoredSignals[] = {SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr std::size_t kChildStack = 64 * 1024;

struct Memory {
  Entry children[kMaxChildren];    // sorted by pid
  pollfd polls[kMaxChildren + 2];  // the socket, the signals, then the start pipes
  pid_t polled[kMaxChildren + 2];  // the child of each start pipe polled
  char children_path[64];
  char children_text[4096];
};

Memory* memory = nullptr;
std::size_t child_count = 0;
pid_t self = 0;
spawner_wire::SpawnerSettings settings;
bool finished_entries = false;  // some entry is ended and released: sweep

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void close_between(unsigned from, unsigned to) {
  if (from > to) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, from, to, 0) == 0) return;
#endif
  for (unsigned fd = from; fd <= to && fd < 65536; ++fd) ::close(static_cast<int>(fd));
}

bool read_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Small decimal writer for the /proc path (no formatting library here).
char* put_number(char* at, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *at++ = digits[--n];
  return at;
}

long now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

wire::ExitRecord record_of(const siginfo_t& info) {
  wire::ExitRecord r;
  if (info.si_code == CLD_EXITED) r.code = info.si_status;
  else r.signal = info.si_status;
  return r;
}

// The first entry whose pid is not below `pid`.
std::size_t lower_bound(pid_t pid) {
  std::size_t low = 0, high = child_count;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (memory->children[mid].pid < pid) low = mid + 1;
    else high = mid;
  }
  return low;
}

Entry* find(pid_t pid) {
  const std::size_t at = lower_bound(pid);
  return at < child_count && memory->children[at].pid == pid ? &memory->children[at] : nullptr;
}

void insert(const Entry& entry) {
  const std::size_t at = lower_bound(entry.pid);
  std::memmove(&memory->children[at + 1], &memory->children[at], (child_count - at) * sizeof(Entry));
  memory->children[at] = entry;
  ++child_count;
}

// Calls `each` with every current child of the spawner (re-parented orphans included).
template <class F>
void for_each_child(F each) {
  int fd = ::open(memory->children_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  long value = 0;
  bool in_number = false;
  for (;;) {
    ssize_t n = ::read(fd, memory->children_text, sizeof memory->children_text);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = memory->children_text[i];
      if (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
        in_number = true;
      } else if (in_number) {
        each(static_cast<pid_t>(value));
        value = 0;
        in_number = false;
      }
    }
  }
  if (in_number) each(static_cast<pid_t>(value));
  ::close(fd);
}

// A child uses its region until it ran exec or ended: only then may the
// mapping go (the next start may get the same addresses).
void free_region(Entry& e) {
  if (e.region != nullptr) ::munmap(e.region, e.region_size);
  e.region = nullptr;
}

void mark_released(Entry& e) {
  e.released = true;
  if (e.ended) finished_entries = true;
}

// The status pipe's first record; false when nobody reads it any more (the
// relay gave the start up, or is gone).
bool answer(Entry& e, pid_t pid, std::int32_t stage, std::int32_t err) {
  wire::StartRecord record;
  record.pid = pid;
  record.stage = stage;
  record.error = err;
  record.generation = settings.generation;
  e.answered = true;
  ssize_t n = 0;
  do {
    n = ::write(e.status_fd, &record, sizeof record);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof record);
}

// Gives a start up: the child is killed and forgotten once it ended.
void abandon(Entry& e) {
  ::kill(-e.pid, SIGKILL);
  ::kill(e.pid, SIGKILL);
  close_fd(e.status_fd);
  mark_released(e);
}

// After SIGCHLD: the exits of started children go to their status pipes (they
// stay unreaped until released); inherited orphans are reaped at once.
void collect() {
  for (std::size_t i = 0; i < child_count; ++i) {
    Entry& e = memory->children[i];
    if (e.ended) continue;
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(e.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == e.pid) {
      // A start not answered yet is answered first, when its pipe closes.
      if (!e.answered) continue;
      wire::ExitRecord record = record_of(info);
      if (e.status_fd >= 0) [[maybe_unused]] ssize_t n = ::write(e.status_fd, &record, sizeof record);
    } else if (!(r < 0 && errno == ECHILD)) {
      continue;  // still running
    }
    // Ended, or not ours any more (nothing to report then).
    e.ended = true;
    free_region(e);
    close_fd(e.status_fd);
    if (e.released) finished_entries = true;
  }
  for_each_child([](pid_t pid) {
    if (find(pid) != nullptr) return;
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
  });
}

// Reaps what ended and was released, and forgets it.
void sweep() {
  if (!finished_entries) return;
  finished_entries = false;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < child_count; ++i) {
    Entry& e = memory->children[i];
    if (e.ended && e.released && e.start_fd < 0 && e.region == nullptr) {
      int status = 0;
      while (::waitpid(e.pid, &status, 0) < 0 && errno == EINTR) {
      }
      close_fd(e.status_fd);
      continue;
    }
    memory->children[kept++] = e;
  }
  child_count = kept;
}

void release(pid_t pid) {
  if (Entry* e = find(pid)) mark_released(*e);
}

// The start pipe of `e` closed (exec ran, or the child ended) or carries the
// failure; the start is answered unless it was given up. A child that
// reported a failure still runs on its region until its exit, which collect
// sees; otherwise its memory is the program's now, or gone.
void settle(Entry& e) {
  ChildFailure failure{};
  ssize_t n = 0;
  do {
    n = ::read(e.start_fd, &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  close_fd(e.start_fd);
  const bool failed = n == static_cast<ssize_t>(sizeof failure);
  if (!failed) free_region(e);
  finished_entries = true;  // it may have ended and been released meanwhile: the sweep waited for this
  if (failed) mark_released(e);
  if (e.answered) return;
  const bool heard = failed ? answer(e, -1, failure.stage, failure.err) : answer(e, e.pid, 0, 0);
  // Nobody waits for a child that failed; one whose start nobody hears of any more must not run.
  if (failed) close_fd(e.status_fd);
  else if (!heard) abandon(e);
}

// A start that has not run exec within the limit: killed and answered as
// such. Its start pipe stays watched: the child uses its region until it is
// gone, which the pipe's close tells.
void give_up(Entry& e) {
  answer(e, -1, wire::kNotStartedInTime, 0);
  abandon(e);
}

// A region for one child: a guard page (a stack that overflows faults rather
// than write the spawner's memory), its stack, then its plan and strings.
struct Region {
  char* mapping = nullptr;
  std::size_t size = 0;
  char* base = nullptr;  // the stack's lowest byte
};

Region map_region(std::size_t plan_bytes) {
  const std::size_t page = 4096;
  Region r;
  r.size = (page + kChildStack + plan_bytes + page - 1) / page * page;
  void* p = ::mmap(nullptr, r.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return Region{};
  if (::mprotect(p, page, PROT_NONE) != 0) {
    ::munmap(p, r.size);
    return Region{};
  }
  r.mapping = static_cast<char*>(p);
  r.base = r.mapping + page;
  return r;
}

bool refuse(int status_fd, int stage, int err) {
  wire::StartRecord record;
  record.stage = stage;
  record.error = err;
  record.generation = settings.generation;
  [[maybe_unused]] ssize_t n = ::write(status_fd, &record, sizeof record);
  return true;
}

// One spawn request whose head and descriptors were read (`fds[0]` the status
// pipe); false when the relay is gone or broke the protocol.
bool spawn(int sock, const wire::RequestHead& head, int* fds, std::size_t fd_count) {
  if (head.payload > wire::kMaxPayload || head.argc == 0 || head.argc > wire::kMaxStrings ||
      head.envc > wire::kMaxStrings - head.argc || fd_count == 0) {
    // The relay bounds its requests; anything else is a broken link.
    return false;
  }
  const int status_fd = fds[0];
  const int setup = static_cast<int>(SpawnStage::setup);
  const std::size_t strings = head.argc + head.envc + 2;
  Region region = map_region(sizeof(ChildPlan) + strings * sizeof(char*) + head.payload);
  if (region.base == nullptr) {
    // Still read the payload: the next request follows it.
    char drop[4096];
    for (std::size_t left = head.payload; left > 0;) {
      const std::size_t n = left < sizeof drop ? left : sizeof drop;
      if (!read_all(sock, drop, n)) return false;
      left -= n;
    }
    return refuse(status_fd, setup, ENOMEM);
  }
  auto* plan = new (region.base + kChildStack) ChildPlan();
  char** argv = reinterpret_cast<char**>(region.base + kChildStack + sizeof(ChildPlan));
  char** envp = argv + head.argc + 1;
  char* payload = reinterpret_cast<char*>(argv + strings);
  auto failed = [&](int err) {
    ::munmap(region.mapping, region.size);
    return refuse(status_fd, setup, err);
  };
  if (!read_all(sock, payload, head.payload)) {
    ::munmap(region.mapping, region.size);
    return false;
  }
  // The strings: argv, then the environment, then the directory when given.
  std::size_t at = 0;
  const std::uint32_t wanted = head.argc + head.envc + ((head.flags & wire::kDirPath) ? 1 : 0);
  for (std::uint32_t i = 0; i < wanted; ++i) {
    if (at >= head.payload) return failed(EINVAL);
    char* s = payload + at;
    const void* end = std::memchr(s, '\0', head.payload - at);
    if (end == nullptr) return failed(EINVAL);
    at = static_cast<std::size_t>(static_cast<const char*>(end) - payload) + 1;
    if (i < head.argc) argv[i] = s;
    else if (i < head.argc + head.envc) envp[i - head.argc] = s;
    else plan->dir_path = s;
  }
  argv[head.argc] = nullptr;
  envp[head.envc] = nullptr;
  if (child_count >= kMaxChildren) return failed(EAGAIN);

  int start[2];
  if (::pipe2(start, O_CLOEXEC) != 0) return failed(errno);
  plan->flags = head.flags;
  for (std::size_t i = 1; i < fd_count; ++i) plan->fds[plan->fd_count++] = fds[i];
  plan->argv = argv;
  plan->envp = envp;
  plan->start_fd = start[1];
  plan->spawner = self;
  plan->files = settings.child_descriptors;
  plan->linger_ms = settings.failed_child_linger_ms;
  // As posix_spawn does, the child borrows this process's memory until exec
  // (no page table is copied, no fork handler of a library runs), but the
  // spawner goes on at once instead of waiting for that exec.
  const int flags = children_share_memory() ? CLONE_VM | SIGCHLD : SIGCHLD;
  pid_t pid = ::clone(&run_child, region.base + kChildStack, flags, plan);
  const int clone_errno = errno;
  ::close(start[1]);
  if (pid < 0) {
    ::close(start[0]);
    return failed(clone_errno);
  }
  ::setpgid(pid, pid);  // the child does it too; either way the group exists before the relay may kill it
  // The status pipe stays for the child's exit; the request's other
  // descriptors are the child's now (it has copies of its own).
  fds[0] = -1;
  insert(Entry{pid, status_fd, start[0], region.mapping, region.size, now_ms(), false, false, false});
  return true;
}

// Reads one request; false when the relay is gone (or broke the protocol).
bool serve_one(int sock) {
  wire::RequestHead head;
  int fds[wire::kMaxFds];
  const wire::Received got = wire::receive_head(sock, &head, sizeof head, fds, wire::kMaxFds);
  const std::size_t fd_count = got.fd_count;
  bool alive = false;
  if (got.bytes == static_cast<ssize_t>(sizeof head) && !got.truncated) {
    if (head.kind == wire::kSpawn) {
      alive = spawn(sock, head, fds, fd_count);
    } else if (head.kind == wire::kRelease) {
      release(static_cast<pid_t>(head.pid));
      alive = true;
    }
  }
  for (std::size_t i = 0; i < fd_count; ++i) close_fd(fds[i]);
  return alive;
}

// The relay is gone: nothing it started may stay. Every started group, then
// every child the spawner has (started or inherited) with its group, until
// none is left or a second has passed.
[[noreturn]] void end_everything() {
  for (std::size_t i = 0; i < child_count; ++i) ::kill(-memory->children[i].pid, SIGKILL);
  const long started = now_ms();
  for (;;) {
    for_each_child([](pid_t pid) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    });
    int status = 0;
    pid_t r = 0;
    while ((r = ::waitpid(-1, &status, WNOHANG)) > 0) {
    }
    if (r < 0 && errno == ECHILD) break;
    if (now_ms() - started > 1000) break;
    timespec pause{0, 2 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  ::_exit(0);
}

// The start pipes under way after the socket and the signals; the poll limit
// is the nearest limit of a start not yet answered.
nfds_t watch_list(int sock, int signals, int& timeout_ms) {
  memory->polls[0] = pollfd{sock, POLLIN, 0};
  memory->polls[1] = pollfd{signals, POLLIN, 0};
  nfds_t n = 2;
  timeout_ms = -1;
  const long now = now_ms();
  for (std::size_t i = 0; i < child_count; ++i) {
    const Entry& e = memory->children[i];
    if (e.start_fd < 0) continue;
    memory->polls[n] = pollfd{e.start_fd, POLLIN, 0};
    memory->polled[n] = e.pid;
    ++n;
    if (e.answered) continue;
    long left = e.started_ms + static_cast<long>(settings.start_limit_ms) - now;
    if (left < 0) left = 0;
    if (timeout_ms < 0 || left < timeout_ms) timeout_ms = static_cast<int>(left);
  }
  return n;
}

}  // namespace

void run_spawner(int sock, spawner_wire::SpawnerSettings given) {
  self = ::getpid();
  settings = given;
  // It holds descriptors for every child: the limit the relay raised for its
  // own connections, not the one it was started with.
  if (settings.own_descriptors != 0) {
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < settings.own_descriptors) {
      files.rlim_cur = static_cast<rlim_t>(settings.own_descriptors);
      if (files.rlim_max != RLIM_INFINITY && files.rlim_cur > files.rlim_max) files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
  }
  // Nothing of the relay's signal handling; SIGTERM ends the spawner with
  // everything it started; SIGCHLD is read from a descriptor.
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &action, nullptr);
  action.sa_handler = SIG_IGN;
  for (int sig : kIgnoredSignals) ::sigaction(sig, &action, nullptr);
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  sigaddset(&watched, SIGTERM);
  ::sigprocmask(SIG_SETMASK, &watched, nullptr);
  // A group of its own: a signal to the relay's group (a SIGKILL to the
  // whole job) must not end the spawner before it has cleaned up.
  ::setpgid(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_NAME, "relay-spawner");

  // Only the socket and the standard streams stay; standard input and output
  // read and write nothing here.
  if (sock < 3) {
    int moved = ::fcntl(sock, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) ::_exit(1);
    sock = moved;
  }
  close_between(3, static_cast<unsigned>(sock) - 1);
  close_between(static_cast<unsigned>(sock) + 1, ~0u);
  int null_fd = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd)
    if (fd < 2 || ::fcntl(fd, F_GETFD) < 0) ::dup2(null_fd, fd);
  if (null_fd > 2) ::close(null_fd);

  void* mapped = ::mmap(nullptr, sizeof(Memory), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
  if (mapped == MAP_FAILED) ::_exit(1);
  memory = static_cast<Memory*>(mapped);
  char* p = memory->children_path;
  std::memcpy(p, "/proc/self/task/", 16);
  p = put_number(p + 16, self);
  std::memcpy(p, "/children", 10);

  int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) ::_exit(1);

  for (;;) {
    int timeout_ms = -1;
    const nfds_t count = watch_list(sock, signals, timeout_ms);
    int r = ::poll(memory->polls, count, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      end_everything();
    }
    // The starts first: entries do not move until the requests below add some.
    const long now = now_ms();
    bool settled = false;
    for (nfds_t i = 2; i < count; ++i) {
      Entry* e = find(memory->polled[i]);
      if (e == nullptr || e->start_fd < 0) continue;
      if (memory->polls[i].revents != 0) {
        settle(*e);
        settled = true;
      } else if (!e->answered && now - e->started_ms >= settings.start_limit_ms) {
        give_up(*e);
      }
    }
    bool exits = settled;  // an exit seen before its start was answered is reported now
    if (memory->polls[1].revents & POLLIN) {
      signalfd_siginfo info{};
      bool terminate = false;
      while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        if (info.ssi_signo == SIGTERM) terminate = true;
      if (terminate) end_everything();
      exits = true;
    }
    if (exits) collect();
    if (memory->polls[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!serve_one(sock)) end_everything();
    }
    sweep();
  }
}

}  // namespace relay::platform::detail

#endif
