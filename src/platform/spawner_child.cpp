// A new child of the spawner, up to exec: system calls only, made directly.
#ifndef _WIN32

#include "platform/spawner_child.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/process.hpp"

// Nothing here may be instrumented: a sanitizer's bookkeeping is memory the
// spawner shares and changes meanwhile.
#define CHILD_CODE __attribute__((no_sanitize("address", "undefined", "thread"), always_inline)) inline

namespace relay::platform::detail {

namespace {

#if defined(__x86_64__)
CHILD_CODE long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
  long ret;
  register long r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(ret) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return ret;
}
constexpr bool kDirect = true;
#elif defined(__aarch64__)
CHILD_CODE long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
  register long x8 asm("x8") = n;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
}
constexpr bool kDirect = true;
#else
// Elsewhere the child is a copy of the spawner (see children_share_memory),
// so the C library's errno is its own.
long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
  long r = ::syscall(n, a, b, c, d);
  return r < 0 ? -errno : r;
}
constexpr bool kDirect = false;
#endif

// The kernel's own form of a signal action (not the C library's).
struct KernelAction {
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  unsigned long mask;
};

struct FileLimit {
  std::uint64_t soft;
  std::uint64_t hard;
};

constexpr int kResetSignals[] = {SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU};

[[noreturn]] CHILD_CODE void child_exit(int code) {
  for (;;) sys(SYS_exit_group, code);
}

// A test's stand-in for a child that is slow to exit after its report (one
// descheduled under load): it keeps writing its own stack meanwhile, as any
// child still running there may.
CHILD_CODE void linger(std::int64_t ms) {
  volatile char scribble[2048];
  struct {
    long sec;
    long nsec;
  } pause{0, 1000 * 1000};
  for (std::int64_t i = 0; i < ms; ++i) {
    for (auto& c : scribble) c = 0;
    sys(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, reinterpret_cast<long>(&pause), 0);
  }
}

[[noreturn]] CHILD_CODE void child_failed(const ChildPlan& plan, SpawnStage stage, long result) {
  ChildFailure failure;
  failure.stage = static_cast<std::int32_t>(stage);
  failure.err = static_cast<std::int32_t>(-result);
  sys(SYS_write, plan.start_fd, reinterpret_cast<long>(&failure), sizeof failure);
  if (plan.linger_ms > 0) linger(plan.linger_ms);
  child_exit(127);
}

CHILD_CODE void close_between(unsigned from, unsigned to) {
  if (from > to) return;
#ifdef SYS_close_range
  if (sys(SYS_close_range, from, to, 0) == 0) return;
#endif
  for (unsigned fd = from; fd <= to && fd < 65536; ++fd) sys(SYS_close, fd);
}

// ThreadSanitizer hooks every function's entry and exit even where it is told
// not to watch memory: that bookkeeping is the spawner's, so its children are
// copies there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerHooksFunctions = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kSanitizerHooksFunctions = true;
#else
constexpr bool kSanitizerHooksFunctions = false;
#endif
#else
constexpr bool kSanitizerHooksFunctions = false;
#endif

}  // namespace

bool children_share_memory() { return kDirect && !kSanitizerHooksFunctions; }

__attribute__((no_sanitize("address", "undefined", "thread"))) int run_child(void* arg) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);
  sys(SYS_setpgid, 0, 0);
  if (plan.flags & spawner_wire::kDeathSignal) {
    sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (sys(SYS_getppid) != plan.spawner) child_exit(127);  // the spawner is already gone
  }
  // Exec resets handled signals itself and the spawner handles none; only
  // the ones it ignores would stay ignored in the program.
  KernelAction default_action;
  default_action.handler = 0;  // SIG_DFL
  default_action.flags = 0;
  default_action.restorer = 0;
  default_action.mask = 0;
  for (int sig : kResetSignals) sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&default_action), 0, 8);
  unsigned long none = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, 8);
  if (plan.files != 0) {
    FileLimit files;
    if (sys(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&files)) == 0 && plan.files < files.soft) {
      files.soft = plan.files;
      sys(SYS_prlimit64, 0, RLIMIT_NOFILE, reinterpret_cast<long>(&files), 0);
    }
  }

  std::size_t next = 0;
  const int dir_fd = (plan.flags & spawner_wire::kDirFd) && next < plan.fd_count ? plan.fds[next++] : -1;
  long r = 0;
  if (dir_fd >= 0) r = sys(SYS_fchdir, dir_fd);
  else if (plan.dir_path != nullptr) r = sys(SYS_chdir, reinterpret_cast<long>(plan.dir_path));
  if (r < 0) child_failed(plan, SpawnStage::chdir, r);
  const std::uint32_t streams[3] = {spawner_wire::kStdin, spawner_wire::kStdout, spawner_wire::kStderr};
  for (int target = 0; target < 3; ++target) {
    if (plan.flags & streams[target]) {
      // Every descriptor the spawner received lies above 2, so none is its own target.
      if (next >= plan.fd_count) child_failed(plan, SpawnStage::setup, -EBADF);
      if ((r = sys(SYS_dup3, plan.fds[next++], target, 0)) < 0) child_failed(plan, SpawnStage::setup, r);
    } else {
      sys(SYS_close, target);
    }
  }
  // Only 0-2 reach the program; the start pipe stays until exec closes it.
  const auto start = static_cast<unsigned>(plan.start_fd);
  close_between(3, start - 1);
  close_between(start + 1, ~0u);
  r = sys(SYS_execve, reinterpret_cast<long>(plan.argv[0]), reinterpret_cast<long>(plan.argv),
          reinterpret_cast<long>(plan.envp));
  child_failed(plan, SpawnStage::exec, r);
}

}  // namespace relay::platform::detail

#endif
