// The spawner's side: a loop of system calls only.
//
// The spawner may be forked from a relay that runs many threads, so from the
// fork on it must not take a lock another thread may have held: no heap, no
// standard library beyond plain functions on its own memory, only
// async-signal-safe calls. Its buffers come from mmap.
#ifndef _WIN32

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/spawner.hpp"
#include "platform/spawner_wire.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace relay::platform::detail {

namespace {

namespace wire = spawner_wire;

// A child the spawner started, until the relay has let it be reaped.
struct Entry {
  pid_t pid;
  int status_fd;  // -1 once its exit was written
  bool ended;
  bool released;
};

constexpr std::size_t kMaxChildren = 8192;
// The signals the spawner ignores: terminal signals are the relay's to act on
// (its end reaches the spawner as end of file), and a write to a gone peer is
// an error, not the end.
constexpr int kIgnoredSignals[] = {SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr std::size_t kChildStack = 256 * 1024;

// What a new child leaves for the spawner when it cannot run the program.
struct ChildFailure {
  int stage;  // a SpawnStage, or -1 while nothing failed
  int err;
};

struct Memory {
  alignas(64) char child_stack[kChildStack];  // the new child runs here until exec
  ChildFailure failure;
  char payload[wire::kMaxPayload];
  char* strings[wire::kMaxStrings + 2];  // argv, NULL, environment, NULL
  Entry children[kMaxChildren];
  char children_path[64];
  char children_text[4096];
};

Memory* memory = nullptr;
std::size_t child_count = 0;
pid_t self = 0;
rlim_t child_files = 0;  // the soft descriptor limit children get; 0: the spawner's

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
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

wire::ExitRecord record_of(const siginfo_t& info) {
  wire::ExitRecord r;
  if (info.si_code == CLD_EXITED) r.code = info.si_status;
  else r.signal = info.si_status;
  return r;
}

Entry* find(pid_t pid) {
  for (std::size_t i = 0; i < child_count; ++i)
    if (memory->children[i].pid == pid) return &memory->children[i];
  return nullptr;
}

void remove(Entry* e) {
  close_fd(e->status_fd);
  *e = memory->children[--child_count];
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

// After SIGCHLD: the exits of started children go to their status pipes (they
// stay unreaped until released); inherited orphans are reaped at once.
void collect() {
  for (std::size_t i = 0; i < child_count;) {
    Entry& e = memory->children[i];
    if (!e.ended) {
      siginfo_t info{};
      int r = ::waitid(P_PID, static_cast<id_t>(e.pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (r == 0 && info.si_pid == e.pid) {
        e.ended = true;
        wire::ExitRecord record = record_of(info);
        [[maybe_unused]] ssize_t n = ::write(e.status_fd, &record, sizeof record);
        close_fd(e.status_fd);
        e.status_fd = -1;
      } else if (r < 0 && errno == ECHILD) {
        e.ended = true;  // not ours any more; nothing to report
        close_fd(e.status_fd);
        e.status_fd = -1;
      }
    }
    if (e.ended && e.released) {
      int status = 0;
      while (::waitpid(e.pid, &status, 0) < 0 && errno == EINTR) {
      }
      remove(&e);
      continue;
    }
    ++i;
  }
  for_each_child([](pid_t pid) {
    if (find(pid) != nullptr) return;
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
  });
}

void release(pid_t pid) {
  Entry* e = find(pid);
  if (e == nullptr) return;
  e->released = true;
  collect();
}

// The exit system call itself: the new child must not run what a library
// (a sanitizer, say) hooks into _exit, in memory it shares with the spawner.
[[noreturn]] void child_exit(int code) {
  for (;;) ::syscall(SYS_exit_group, code);
}

[[noreturn]] void child_failed(SpawnStage stage) {
  memory->failure = ChildFailure{static_cast<int>(stage), errno};
  child_exit(127);
}

struct ChildPlan {
  const wire::RequestHead* head;
  const int* fds;
  std::size_t fd_count;
  char** argv;
  char** envp;
  const char* dir_path;
};

// In the new child, up to exec. It shares the spawner's memory and the
// spawner waits (CLONE_VFORK) until it has run exec or ended; the spawner
// installs no signal handler, so none can run here meanwhile.
int become_child(void* arg) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);
  const wire::RequestHead& head = *plan.head;
  const int* fds = plan.fds;
  const std::size_t fd_count = plan.fd_count;
  ::setpgid(0, 0);
  if (head.flags & wire::kDeathSignal) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) child_exit(127);  // the spawner is already gone
  }
  // Exec resets handled signals itself and the spawner handles none; only
  // the ones it ignores would stay ignored in the program.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig : kIgnoredSignals) ::sigaction(sig, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (child_files != 0) {
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && child_files < files.rlim_cur) {
      files.rlim_cur = child_files;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
  }

  std::size_t next = 0;
  int dir_fd = (head.flags & wire::kDirFd) && next < fd_count ? fds[next++] : -1;
  if (dir_fd >= 0 ? ::fchdir(dir_fd) != 0 : plan.dir_path != nullptr && ::chdir(plan.dir_path) != 0)
    child_failed(SpawnStage::chdir);
  const wire::Flag streams[3] = {wire::kStdin, wire::kStdout, wire::kStderr};
  for (int target = 0; target < 3; ++target) {
    if (head.flags & streams[target]) {
      if (next >= fd_count || ::dup2(fds[next++], target) < 0) child_failed(SpawnStage::setup);
    } else {
      ::close(target);
    }
  }
  close_between(3, ~0u);
  ::execve(plan.argv[0], plan.argv, plan.envp);
  child_failed(SpawnStage::exec);
}

bool reply(int sock, const wire::ReplyHead& head, int fd) {
  iovec iov{const_cast<wire::ReplyHead*>(&head), sizeof head};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  for (;;) {
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof head)) return false;
    return true;
  }
}

bool refuse(int sock, SpawnStage stage, int err) {
  wire::ReplyHead head;
  head.stage = static_cast<int>(stage);
  head.error = err;
  return reply(sock, head, -1);
}

// One spawn request whose head and descriptors were read; false when the relay is gone.
bool spawn(int sock, const wire::RequestHead& head, const int* fds, std::size_t fd_count) {
  if (head.payload > wire::kMaxPayload || head.argc == 0 || head.argc > wire::kMaxStrings ||
      head.envc > wire::kMaxStrings - head.argc) {
    // The relay bounds its requests; anything else is a broken link.
    return false;
  }
  if (!read_all(sock, memory->payload, head.payload)) return false;
  // The strings: argv, then the environment, then the directory when given.
  char** argv = memory->strings;
  char** envp = memory->strings + head.argc + 1;
  const char* dir_path = nullptr;
  std::size_t at = 0;
  const std::uint32_t wanted = head.argc + head.envc + ((head.flags & wire::kDirPath) ? 1 : 0);
  for (std::uint32_t i = 0; i < wanted; ++i) {
    if (at >= head.payload) return refuse(sock, SpawnStage::setup, EINVAL);
    char* s = memory->payload + at;
    const void* end = std::memchr(s, '\0', head.payload - at);
    if (end == nullptr) return refuse(sock, SpawnStage::setup, EINVAL);
    at = static_cast<std::size_t>(static_cast<const char*>(end) - memory->payload) + 1;
    if (i < head.argc) argv[i] = s;
    else if (i < head.argc + head.envc) envp[i - head.argc] = s;
    else dir_path = s;
  }
  argv[head.argc] = nullptr;
  envp[head.envc] = nullptr;
  if (child_count >= kMaxChildren) return refuse(sock, SpawnStage::setup, EAGAIN);

  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return refuse(sock, SpawnStage::setup, errno);
  // As posix_spawn does: the child borrows this process's memory until exec,
  // so no page table is copied, and no fork handler of a library runs.
  memory->failure = ChildFailure{-1, 0};
#if defined(__SANITIZE_ADDRESS__)
  // A child that failed left its frames' redzones marked on the shared stack.
  __asan_unpoison_memory_region(memory->child_stack, kChildStack);
#endif
  ChildPlan plan{&head, fds, fd_count, argv, envp, dir_path};
  pid_t pid = ::clone(&become_child, memory->child_stack + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  if (pid < 0) {
    int err = errno;
    ::close(status[0]);
    ::close(status[1]);
    return refuse(sock, SpawnStage::setup, err);
  }
  ::setpgid(pid, pid);  // the child did it too; either way the group exists before the relay may kill it
  memory->children[child_count++] = Entry{pid, status[1], false, false};
  if (memory->failure.stage >= 0) {
    ::close(status[0]);
    release(pid);
    return refuse(sock, static_cast<SpawnStage>(memory->failure.stage), memory->failure.err);
  }
  wire::ReplyHead head_out;
  head_out.pid = pid;
  bool sent = reply(sock, head_out, status[0]);
  ::close(status[0]);
  return sent;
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
  for (std::size_t i = 0; i < fd_count; ++i) ::close(fds[i]);
  return alive;
}

timespec now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

long millis_since(const timespec& start) {
  timespec t = now();
  return (t.tv_sec - start.tv_sec) * 1000 + (t.tv_nsec - start.tv_nsec) / 1000000;
}

// The relay is gone: nothing it started may stay. Every started group, then
// every child the spawner has (started or inherited) with its group, until
// none is left or a second has passed.
[[noreturn]] void end_everything() {
  for (std::size_t i = 0; i < child_count; ++i) ::kill(-memory->children[i].pid, SIGKILL);
  const timespec started = now();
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
    if (millis_since(started) > 1000) break;
    timespec pause{0, 2 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  ::_exit(0);
}

}  // namespace

void run_spawner(int sock, std::uint64_t child_descriptor_limit) {
  self = ::getpid();
  child_files = static_cast<rlim_t>(child_descriptor_limit);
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
    pollfd watch[2] = {{sock, POLLIN, 0}, {signals, POLLIN, 0}};
    int r = ::poll(watch, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      end_everything();
    }
    if (watch[1].revents & POLLIN) {
      signalfd_siginfo info{};
      bool terminate = false;
      while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        if (info.ssi_signo == SIGTERM) terminate = true;
      if (terminate) end_everything();
      collect();
    }
    if (watch[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!serve_one(sock)) end_everything();
    }
  }
}

}  // namespace relay::platform::detail

#endif
