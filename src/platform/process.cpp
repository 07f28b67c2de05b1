#include "platform/process.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifdef _WIN32
#include <boost/asio/windows/object_handle.hpp>  // before <windows.h>: it brings winsock2 first
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace relay::platform {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

SpawnError spawn_error(SpawnStage stage, Error error) { return SpawnError{stage, std::move(error)}; }

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// One thread that lives until the process exits and forks the children that
// must die with the relay: their parent-death signal follows the forking
// thread, so it must not be a worker that may end earlier.
class Launcher {
 public:
  Launcher() : thread_([this] { loop(); }) {}
  ~Launcher() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Runs `job` on the launcher thread and waits for it.
  void run(const std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    bool done = false;
    jobs_.push_back([&] {
      job();
      std::lock_guard inner(mutex_);
      done = true;
      finished_.notify_all();
    });
    wake_.notify_all();
    finished_.wait(lock, [&] { return done; });
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

Launcher& launcher() {
  static Launcher instance;
  return instance;
}

}  // namespace

#ifndef _WIN32

// ---- POSIX ------------------------------------------------------------------

namespace {

// The groups of children that have not been reaped, readable from a signal
// handler: fixed blocks of lock-free slots, added under a lock and never freed.
constexpr std::size_t kSlotsPerBlock = 256;
struct GroupBlock {
  std::atomic<pid_t> slots[kSlotsPerBlock] = {};
  std::atomic<GroupBlock*> next{nullptr};
};
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

GroupBlock live_groups;
std::mutex live_groups_growth;
// Forks whose group is not listed yet; the signal handler waits for them.
std::atomic<int> forks_in_flight{0};

std::atomic<pid_t>* list_group(pid_t pgid) {
  for (GroupBlock* block = &live_groups;;) {
    for (auto& slot : block->slots) {
      pid_t free = 0;
      if (slot.compare_exchange_strong(free, pgid)) return &slot;
    }
    GroupBlock* next = block->next.load(std::memory_order_acquire);
    if (next == nullptr) {
      std::lock_guard lock(live_groups_growth);
      next = block->next.load(std::memory_order_acquire);
      if (next == nullptr) {
        next = new GroupBlock();
        block->next.store(next, std::memory_order_release);
      }
    }
    block = next;
  }
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Only async-signal-safe calls: kills every listed group, then ends the
// process the way the signal's default action does.
void kill_groups_and_end(int sig) {
  const int saved_errno = errno;
  for (int i = 0; i < 1000 && forks_in_flight.load() > 0; ++i) {
    timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
  for (GroupBlock* block = &live_groups; block != nullptr; block = block->next.load(std::memory_order_acquire))
    for (auto& slot : block->slots)
      if (pid_t pgid = slot.load(); pgid > 0) ::kill(-pgid, SIGKILL);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(sig, &default_action, nullptr);
  // Blocked while this handler runs; delivered, with the default action, when it returns.
  ::raise(sig);
  errno = saved_errno;
}

bool has_default_action(int sig) {
  struct sigaction current {};
  if (::sigaction(sig, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

// Signals that are ignored or handled by someone else are left as they are.
void install_signal_handling() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction handler {};
    handler.sa_handler = &kill_groups_and_end;
    sigemptyset(&handler.sa_mask);
    for (int sig : kEndingSignals) sigaddset(&handler.sa_mask, sig);
    for (int sig : kEndingSignals)
      if (has_default_action(sig)) ::sigaction(sig, &handler, nullptr);
    if (has_default_action(SIGPIPE)) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves a new descriptor above the standard streams (they may be closed in
// the relay, and the child's dup2 onto 0-2 must never meet its own source).
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

struct PipePair {
  int read = -1;
  int write = -1;
  ~PipePair() {
    close_fd(read);
    close_fd(write);
  }
};

bool make_pipe(PipePair& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = above_stdio(fds[0]);
  p.write = above_stdio(fds[1]);
  return p.read >= 0 && p.write >= 0;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);  // always close-on-exec
  return fd < 0 ? -1 : above_stdio(static_cast<int>(fd));
#else
  (void)pid;
  return -1;
#endif
}

// What the child writes on its report pipe when it cannot exec.
struct ChildFailure {
  int stage;
  int err;
};

[[noreturn]] void child_failed(int report, SpawnStage stage) {
  ChildFailure failure{static_cast<int>(stage), errno};
  [[maybe_unused]] auto n = ::write(report, &failure, sizeof failure);
  ::_exit(127);
}

// Closes every descriptor from `from` to `to` (inclusive) in the child.
void close_between(unsigned from, unsigned to, unsigned fallback_limit) {
  if (from > to) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, from, to, 0) == 0) return;
#endif
  for (unsigned fd = from; fd <= to && fd < fallback_limit; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

struct ChildProcess::Platform {
  pid_t pid = -1;  // -1 once reaped
  std::atomic<pid_t>* listed = nullptr;
  int pidfd = -1;  // readable once the process has ended; -1 where the kernel has none
  int in = -1, out = -1, err = -1;

  void unlist() {
    if (listed) listed->store(0);
    listed = nullptr;
  }
  void reaped() {
    pid = -1;
    unlist();
  }
  ~Platform() {
    close_fd(in);
    close_fd(out);
    close_fd(err);
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped();
    }
    close_fd(pidfd);
  }
};

// The pidfd on the caller's executor for one wait, handed back (not closed)
// afterwards: the child may outlive the executor's context.
class PidfdWait {
 public:
  PidfdWait(const asio::any_io_executor& ex, int pidfd) : descriptor_(ex, pidfd) {}
  ~PidfdWait() { descriptor_.release(); }
  asio::posix::stream_descriptor& operator*() { return descriptor_; }

 private:
  asio::posix::stream_descriptor descriptor_;
};

namespace {

ExitStatus exit_status_of(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{std::nullopt, WTERMSIG(status)};
  return ExitStatus{WEXITSTATUS(status), std::nullopt};
}

// Forks and execs `command` on the calling thread.
std::expected<std::unique_ptr<ChildProcess::Platform>, SpawnError> spawn_here(const ProcessCommand& command) {
  std::string program = command.program.string();
  std::string dir = command.dir.string();
  std::vector<std::string> args;
  args.reserve(command.args.size() + 1);
  args.push_back(program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  for (const auto& a : args)
    if (holds_nul(a)) return std::unexpected(spawn_error(SpawnStage::setup, Error("an argument holds a NUL byte")));
  if (holds_nul(dir)) return std::unexpected(spawn_error(SpawnStage::setup, Error("the directory holds a NUL byte")));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  install_signal_handling();

  auto setup_failure = [] { return std::unexpected(spawn_error(SpawnStage::setup, Error::last_os_error())); };
  PipePair in, out, err, report;
  if (!make_pipe(report)) return setup_failure();
  if (command.in == ChildStream::pipe && !make_pipe(in)) return setup_failure();
  if (command.out == ChildStream::pipe && !make_pipe(out)) return setup_failure();
  if (command.err == ChildStream::pipe && !make_pipe(err)) return setup_failure();
  int null_fd = -1;
  struct CloseNull {
    int& fd;
    ~CloseNull() { close_fd(fd); }
  } close_null{null_fd};
  const bool wants_null =
      command.in == ChildStream::null || command.out == ChildStream::null || command.err == ChildStream::null;
  if (wants_null) {
    null_fd = above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd < 0) return setup_failure();
  }
  auto child_end = [&](ChildStream how, int piped) { return how == ChildStream::pipe ? piped : how == ChildStream::null ? null_fd : -1; };
  const int targets[3] = {child_end(command.in, in.read), child_end(command.out, out.write),
                          child_end(command.err, err.write)};

  struct rlimit files {};
  unsigned fallback_limit = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY && files.rlim_cur < (1u << 20))
    fallback_limit = static_cast<unsigned>(files.rlim_cur);
  const pid_t parent = ::getpid();
  const bool die_with_parent = command.kill_with_relay;
  const int dir_fd = command.dir_fd;
  const int report_fd = report.write;

  // The ending signals wait in this thread until the new group is listed; a
  // handler running on another thread meanwhile waits for forks_in_flight.
  sigset_t ending, previous;
  sigemptyset(&ending);
  for (int sig : kEndingSignals) sigaddset(&ending, sig);
  ::pthread_sigmask(SIG_BLOCK, &ending, &previous);
  forks_in_flight.fetch_add(1);

  pid_t pid = ::fork();
  if (pid == 0) {
    // The child: only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    if (die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the relay is already gone
    }
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dir_fd >= 0 ? ::fchdir(dir_fd) != 0 : !dir.empty() && ::chdir(dir.c_str()) != 0)
      child_failed(report_fd, SpawnStage::chdir);
    for (int target = 0; target < 3; ++target)
      if (targets[target] >= 0 && ::dup2(targets[target], target) < 0) child_failed(report_fd, SpawnStage::setup);
    close_between(3, static_cast<unsigned>(report_fd) - 1, fallback_limit);
    close_between(static_cast<unsigned>(report_fd) + 1, ~0u, fallback_limit);
    ::execv(argv[0], argv.data());
    child_failed(report_fd, SpawnStage::exec);
  }
  const int fork_errno = errno;
  auto sys = std::make_unique<ChildProcess::Platform>();
  if (pid > 0) {
    ::setpgid(pid, pid);  // here too, so the group exists before the parent may kill it
    sys->pid = pid;
    sys->listed = list_group(pid);
  }
  forks_in_flight.fetch_sub(1);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(spawn_error(SpawnStage::setup, Error::from_errno(fork_errno)));

  close_fd(report.write);
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  sys->pidfd = open_pidfd(pid);
  sys->in = std::exchange(in.write, -1);
  sys->out = std::exchange(out.read, -1);
  sys->err = std::exchange(err.read, -1);

  // The report pipe closes at exec; a record on it means the child never ran the program.
  ChildFailure failure{};
  ssize_t got = 0;
  do {
    got = ::read(report.read, &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    sys->reaped();
    return std::unexpected(spawn_error(static_cast<SpawnStage>(failure.stage), Error::from_errno(failure.err)));
  }
  return sys;
}

}  // namespace

std::expected<std::filesystem::path, LocateError> locate_program(std::string_view command) {
  auto failed = [](LocateFailure failure, int err) { return std::unexpected(LocateError{failure, Error::from_errno(err)}); };
  if (holds_nul(command)) return failed(LocateFailure::not_startable, EINVAL);
  if (command.empty()) return failed(LocateFailure::not_found, ENOENT);
  struct stat st {};
  if (command.find('/') != std::string_view::npos) {
    std::filesystem::path program(command);
    if (program.is_relative()) {
      std::error_code ec;
      auto here = std::filesystem::current_path(ec);
      if (ec) return failed(LocateFailure::not_startable, ec.value());
      program = here / program;
    }
    if (::stat(program.c_str(), &st) != 0)
      return failed(errno == ENOENT ? LocateFailure::not_found : LocateFailure::not_startable, errno);
    return program;
  }
  bool unstartable = false;
  const char* path = std::getenv("PATH");
  for (std::string_view rest = path ? path : ""; path != nullptr;) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(entry) / command;
      if (::stat(candidate.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        unstartable = true;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return failed(unstartable ? LocateFailure::not_startable : LocateFailure::not_found, unstartable ? EACCES : ENOENT);
}

ChildProcess::ChildProcess() = default;

std::expected<ChildProcess, SpawnError> ChildProcess::spawn(const ProcessCommand& command) {
  std::expected<std::unique_ptr<Platform>, SpawnError> started = std::unexpected(
      spawn_error(SpawnStage::setup, Error("the process was not started")));
  if (command.kill_with_relay) {
    launcher().run([&] { started = spawn_here(command); });
  } else {
    started = spawn_here(command);
  }
  if (!started) return std::unexpected(std::move(started.error()));
  ChildProcess child;
  child.pid_ = (*started)->pid;
  child.sys_ = std::move(*started);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), sys_(std::move(other.sys_)) {}

ChildProcess::~ChildProcess() = default;

PipeEnd ChildProcess::take_stdin() { return sys_ ? std::exchange(sys_->in, -1) : kNoPipe; }
PipeEnd ChildProcess::take_stdout() { return sys_ ? std::exchange(sys_->out, -1) : kNoPipe; }
PipeEnd ChildProcess::take_stderr() { return sys_ ? std::exchange(sys_->err, -1) : kNoPipe; }

void ChildProcess::kill_group() {
  if (sys_ && sys_->pid > 0) ::kill(-sys_->pid, SIGKILL);
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (!sys_ || sys_->pid <= 0) return fail("the process was already reaped");
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(sys_->pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(Error::last_os_error());
  if (r == 0) return std::optional<ExitStatus>();
  sys_->reaped();
  return std::optional<ExitStatus>(exit_status_of(status));
}

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(10);

// True once `pid` has ended (it stays unreaped).
Result<bool> has_ended(pid_t pid) {
  siginfo_t info{};
  int r = 0;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(Error::last_os_error());
  return info.si_pid != 0;
}

}  // namespace

asio::awaitable<Result<bool>> ChildProcess::wait_ended_until(Clock::time_point deadline) {
  if (!sys_ || sys_->pid <= 0) co_return fail("the process was already reaped");
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  if (sys_->pidfd >= 0) {
    // A pidfd turns readable when its process ends.
    PidfdWait pidfd(ex, sys_->pidfd);
    timer.expires_at(deadline);
    auto [order, ended_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            (*pidfd).async_wait(asio::posix::stream_descriptor::wait_read, asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The first to finish decides; an error there means the wait as a whole was cancelled or failed.
    if (order[0] == 0) {
      if (ended_ec) co_return fail(Error(ended_ec.message()));
      co_return true;
    }
    if (timer_ec) co_return fail(Error(timer_ec.message()));
    co_return false;
  }
  // No pidfd (an old kernel): look every 10 ms.
  for (;;) {
    RELAY_CO_TRY(ended, has_ended(sys_->pid));
    if (ended) co_return true;
    auto now = Clock::now();
    if (now >= deadline) co_return false;
    timer.expires_at(std::min(deadline, now + kPollStep));
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return fail(Error(ec.message()));
  }
}

#else

// ---- Windows: a job object per child, compiled only in principle --------------

namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The Microsoft C runtime's quoting of one argument.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

Error last_windows_error() {
  DWORD code = ::GetLastError();
  wchar_t* text = nullptr;
  ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (text) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    message.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, message.data(), n, nullptr, nullptr);
    ::LocalFree(text);
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return Error(message + " (os error " + std::to_string(code) + ")");
}

void close_handle(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

// An overlapped pipe end for the parent (so it can be read or written
// asynchronously) and an inheritable end for the child.
bool make_pipe(HANDLE& parent, HANDLE& child, bool parent_reads) {
  static std::atomic<unsigned long> serial{0};
  std::wstring name = L"\\\\.\\pipe\\quorvane-relay-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(++serial);
  DWORD mode = (parent_reads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
               FILE_FLAG_FIRST_PIPE_INSTANCE;
  parent = ::CreateNamedPipeW(name.c_str(), mode, PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
                              65536, 0, nullptr);
  if (parent == INVALID_HANDLE_VALUE) {
    parent = nullptr;
    return false;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  child = ::CreateFileW(name.c_str(), parent_reads ? GENERIC_WRITE : GENERIC_READ, 0, &inherit, OPEN_EXISTING, 0,
                        nullptr);
  if (child == INVALID_HANDLE_VALUE) {
    child = nullptr;
    close_handle(parent);
    return false;
  }
  return true;
}

}  // namespace

struct ChildProcess::Platform {
  HANDLE process = nullptr;
  HANDLE job = nullptr;  // killing it kills the child and everything it started
  HANDLE in = nullptr, out = nullptr, err = nullptr;
  bool reaped_ = false;

  void reaped() { reaped_ = true; }
  ~Platform() {
    close_handle(in);
    close_handle(out);
    close_handle(err);
    if (job) ::TerminateJobObject(job, 1);
    if (!reaped_ && process) ::WaitForSingleObject(process, INFINITE);
    close_handle(process);
    close_handle(job);
  }
};

std::expected<std::filesystem::path, LocateError> locate_program(std::string_view command) {
  auto failed = [](LocateFailure failure) {
    return std::unexpected(LocateError{failure, Error("The system cannot find the file specified. (os error 2)")});
  };
  if (command.empty() || holds_nul(command)) return failed(LocateFailure::not_found);
  std::error_code ec;
  auto runnable = [&](const std::filesystem::path& p) { return std::filesystem::is_regular_file(p, ec); };
  std::filesystem::path named(std::wstring(widen(command)));
  if (command.find_first_of("/\\") != std::string_view::npos) {
    if (named.is_relative()) named = std::filesystem::current_path(ec) / named;
    if (!std::filesystem::exists(named, ec)) return failed(LocateFailure::not_found);
    return named;
  }
  const char* path = std::getenv("PATH");
  for (std::string_view rest = path ? path : ""; path != nullptr;) {
    const auto semicolon = rest.find(';');
    const std::string_view entry = rest.substr(0, semicolon);
    std::filesystem::path dir(std::wstring(widen(entry)));
    if (!entry.empty() && dir.is_absolute()) {
      for (const wchar_t* extension : {L"", L".exe", L".cmd", L".bat", L".com"}) {
        std::filesystem::path candidate = dir / named;
        candidate += extension;
        if (runnable(candidate)) return candidate;
      }
    }
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return failed(LocateFailure::not_found);
}

ChildProcess::ChildProcess() = default;

std::expected<ChildProcess, SpawnError> ChildProcess::spawn(const ProcessCommand& command) {
  auto setup_failure = [] { return std::unexpected(spawn_error(SpawnStage::setup, last_windows_error())); };
  std::string program = command.program.string();
  if (holds_nul(program)) return std::unexpected(spawn_error(SpawnStage::setup, Error("an argument holds a NUL byte")));
  std::wstring line = L"\"" + command.program.wstring() + L"\"";
  for (const auto& a : command.args) {
    if (holds_nul(a)) return std::unexpected(spawn_error(SpawnStage::setup, Error("an argument holds a NUL byte")));
    line += L' ';
    append_quoted(line, widen(a));
  }

  auto sys = std::make_unique<Platform>();
  HANDLE child_ends[3] = {nullptr, nullptr, nullptr};
  struct CloseChildEnds {
    HANDLE* ends;
    ~CloseChildEnds() {
      for (int i = 0; i < 3; ++i) close_handle(ends[i]);
    }
  } close_child_ends{child_ends};
  const ChildStream how[3] = {command.in, command.out, command.err};
  HANDLE* parent_ends[3] = {&sys->in, &sys->out, &sys->err};
  const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    if (how[i] == ChildStream::pipe) {
      if (!make_pipe(*parent_ends[i], child_ends[i], i != 0)) return setup_failure();
    } else if (how[i] == ChildStream::null) {
      SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      child_ends[i] = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, OPEN_EXISTING, 0, nullptr);
      if (child_ends[i] == INVALID_HANDLE_VALUE) {
        child_ends[i] = nullptr;
        return setup_failure();
      }
    } else if (!::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(std_ids[i]), ::GetCurrentProcess(),
                                  &child_ends[i], 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      return setup_failure();
    }
  }

  sys->job = ::CreateJobObjectW(nullptr, nullptr);
  if (!sys->job) return setup_failure();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Closing the last handle of the job (the relay ending) kills what is left in it.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(sys->job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return setup_failure();

  // Only the three standard handles are inherited, whatever else is inheritable.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return setup_failure();
  struct DeleteList {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~DeleteList() { ::DeleteProcThreadAttributeList(list); }
  } delete_list{list};
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, child_ends, sizeof child_ends, nullptr,
                                   nullptr))
    return setup_failure();

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = child_ends[0];
  info.StartupInfo.hStdOutput = child_ends[1];
  info.StartupInfo.hStdError = child_ends[2];
  info.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  std::wstring dir = command.dir.wstring();
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &info.StartupInfo, &pi)) {
    DWORD code = ::GetLastError();
    Error error = last_windows_error();
    const bool bad_dir = code == ERROR_DIRECTORY || (code == ERROR_PATH_NOT_FOUND && !dir.empty());
    return std::unexpected(spawn_error(bad_dir ? SpawnStage::chdir : SpawnStage::exec, std::move(error)));
  }
  sys->process = pi.hProcess;
  if (!::AssignProcessToJobObject(sys->job, pi.hProcess)) {
    ::TerminateProcess(pi.hProcess, 1);
    ::CloseHandle(pi.hThread);
    return setup_failure();
  }
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);

  ChildProcess child;
  child.pid_ = static_cast<long>(pi.dwProcessId);
  child.sys_ = std::move(sys);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), sys_(std::move(other.sys_)) {}

ChildProcess::~ChildProcess() = default;

PipeEnd ChildProcess::take_stdin() { return sys_ ? std::exchange(sys_->in, nullptr) : kNoPipe; }
PipeEnd ChildProcess::take_stdout() { return sys_ ? std::exchange(sys_->out, nullptr) : kNoPipe; }
PipeEnd ChildProcess::take_stderr() { return sys_ ? std::exchange(sys_->err, nullptr) : kNoPipe; }

void ChildProcess::kill_group() {
  if (sys_ && !sys_->reaped_ && sys_->job) ::TerminateJobObject(sys_->job, 1);
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (!sys_ || sys_->reaped_) return fail("the process was already reaped");
  DWORD r = ::WaitForSingleObject(sys_->process, 0);
  if (r == WAIT_TIMEOUT) return std::optional<ExitStatus>();
  if (r != WAIT_OBJECT_0) return fail(last_windows_error());
  DWORD code = 0;
  if (!::GetExitCodeProcess(sys_->process, &code)) return fail(last_windows_error());
  sys_->reaped();
  return std::optional<ExitStatus>(ExitStatus{static_cast<int>(code), std::nullopt});
}

asio::awaitable<Result<bool>> ChildProcess::wait_ended_until(Clock::time_point deadline) {
  if (!sys_ || sys_->reaped_) co_return fail("the process was already reaped");
  auto ex = co_await asio::this_coro::executor;
  // A duplicate of the process handle for this wait only: the child may outlive the executor's context.
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), sys_->process, ::GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0))
    co_return fail(last_windows_error());
  asio::windows::object_handle ended(ex, copy);
  asio::steady_timer timer(ex, deadline);
  auto [order, ended_ec, timer_ec] =
      co_await asio::experimental::make_parallel_group(ended.async_wait(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (ended_ec) co_return fail(Error(ended_ec.message()));
    co_return true;
  }
  if (timer_ec) co_return fail(Error(timer_ec.message()));
  co_return false;
}

#endif

// ---- both ---------------------------------------------------------------------

asio::awaitable<Status> ChildProcess::wait_ended() {
  RELAY_CO_TRY(ended, co_await wait_ended_until(Clock::time_point::max()));
  if (!ended) co_return fail("the wait ended early");
  co_return Status{};
}

asio::awaitable<Result<ExitStatus>> ChildProcess::wait() {
  for (;;) {
    RELAY_CO_CHECK(co_await wait_ended());
    RELAY_CO_TRY(status, try_wait());
    if (status) co_return *status;
  }
}

}  // namespace relay::platform
