// Child processes on POSIX: started by the spawner (spawner.hpp), which
// answers the start and later the exit on a status pipe each child's request
// brings along; killed by group from here.
#ifndef _WIN32

#include "platform/process.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/process_internal.hpp"
#include "platform/spawner.hpp"
#include "util/test_hook.hpp"

extern char** environ;

namespace relay::platform {

namespace asio = boost::asio;
namespace wire = spawner_wire;
using Clock = std::chrono::steady_clock;
using detail::holds_nul;
using detail::spawn_error;

namespace {

// The groups of children that have not been reaped, readable from a signal
// handler: fixed blocks of lock-free slots, added under a lock and never freed.
constexpr std::size_t kSlotsPerBlock = 256;
struct GroupBlock {
  std::atomic<pid_t> slots[kSlotsPerBlock] = {};
  std::atomic<GroupBlock*> next{nullptr};
};
static_assert(std::atomic<pid_t>::is_always_lock_free);

GroupBlock live_groups;
std::mutex live_groups_growth;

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
// process the way the signal's default action does. A child being started
// right now is not listed yet; the spawner kills it when the relay is gone.
void kill_groups_and_end(int sig) {
  const int saved_errno = errno;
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
  p.read = fds[0];
  p.write = fds[1];
  return true;
}

// The status pipe: a socket pair, so that its reading can be shut down (see spawner.hpp).
bool make_status_pair(PipePair& p) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  p.read = fds[0];
  p.write = fds[1];
  return true;
}

ExitStatus exit_status_of(const wire::ExitRecord& record) {
  if (record.code >= 0) return ExitStatus{record.code, std::nullopt};
  return ExitStatus{std::nullopt, record.signal};
}

void append_string(std::string& payload, std::string_view text) {
  payload.append(text);
  payload.push_back('\0');
}

// True when a read of the status pipe would not block: a record is there, or
// the spawner's end of it is closed.
bool status_readable(int fd) {
  pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
  int n = 0;
  do {
    n = ::poll(&ready, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;  // an error of poll is left to the read to report
}

// True when the status pipe holds nothing more to read and its writer is gone.
bool at_end(int fd) {
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

// What read answers; `record` is filled when it came whole. (Through bytes:
// GCC misjudges a read into a record of a coroutine frame.)
ssize_t read_record(int fd, wire::StartRecord& record) {
  char bytes[sizeof record];
  const ssize_t n = ::read(fd, bytes, sizeof bytes);
  if (n == static_cast<ssize_t>(sizeof bytes)) std::memcpy(&record, bytes, sizeof bytes);
  return n;
}

}  // namespace

struct ChildProcess::Platform {
  pid_t pid = -1;  // -1 once reaped, and until the start was answered
  std::atomic<pid_t>* listed = nullptr;
  // Answers the start (a StartRecord), then turns readable once the process
  // has ended (an ExitRecord; see spawner.hpp).
  int status = -1;
  bool start_answered = false;
  std::shared_ptr<detail::SpawnTicket> ticket;  // the start's, until it was answered
  std::uint32_t generation = 0;
  int in = -1, out = -1, err = -1;

  void unlist() {
    if (listed) listed->store(0);
    listed = nullptr;
  }
  // The exit was taken: the spawner may reap the process now.
  void reaped() {
    unlist();
    if (pid > 0) detail::release_child(pid, generation);
    pid = -1;
  }
  ~Platform() {
    close_fd(in);
    close_fd(out);
    close_fd(err);
    if (pid > 0) {
      detail::kill_group(pid, generation);
      reaped();
    } else if (!start_answered && status >= 0) {
      // Given up while the start was under way. From the shutdown on, the
      // spawner's answer fails and it kills the child itself; an answer it
      // wrote before is read here, and its child killed and released.
      ::shutdown(status, SHUT_RD);
      if (auto pause = util::test_hook_millis("QUORVANE_RELAY_TEST_START_GIVE_UP_PAUSE_MS"))
        ::usleep(static_cast<useconds_t>(pause->count() * 1000));
      wire::StartRecord record;
      const bool heard = read_record(status, record) == static_cast<ssize_t>(sizeof record);
      if (ticket) detail::start_settled(ticket, heard ? &record : nullptr);
      if (heard && record.pid > 0) detail::drop_unadopted(record.pid, record.generation);
    }
    close_fd(status);
  }
};

// The status pipe on the caller's executor for one wait, handed back (not
// closed) afterwards: the child may outlive the executor's context.
class StatusWait {
 public:
  StatusWait(const asio::any_io_executor& ex, int fd) : descriptor_(ex, fd) {}
  ~StatusWait() { descriptor_.release(); }
  asio::posix::stream_descriptor& operator*() { return descriptor_; }

 private:
  asio::posix::stream_descriptor descriptor_;
};

namespace {

// Waits until the status pipe `fd` can be read without blocking or `deadline`
// passes. The reactor may report a readiness that is no longer (or never was)
// the pipe's: under load short waits were woken before the exit was written;
// so each wake is checked against the pipe itself.
asio::awaitable<util::DeadlineRace<boost::system::error_code>> status_ready_by(int fd, Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    StatusWait wait(executor, fd);
    auto race = co_await util::before_deadline(
        (*wait).async_wait(asio::posix::stream_descriptor::wait_read, asio::deferred), deadline);
    if (race.timed_out() || std::get<0>(*race.finished) || status_readable(fd)) co_return race;
  }
}

// A descriptor of the caller's for the request: the link sends it later, so
// the request holds a copy of its own.
int copy_for_request(detail::SpawnRequest& request, int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy >= 0) request.owned.push_back(copy);
  return copy;
}

// The request for `command`: the strings in the payload, the descriptors in
// the order of the flags after the status pipe; the parent's ends of the
// pipes and of the status pipe go to `sys`.
std::expected<detail::SpawnRequest, SpawnError> request_for(const ProcessCommand& command,
                                                            ChildProcess::Platform& sys) {
  std::string program = command.program.string();
  std::string dir = command.dir.string();
  if (holds_nul(program)) return std::unexpected(spawn_error(SpawnStage::setup, Error("an argument holds a NUL byte")));
  for (const auto& a : command.args)
    if (holds_nul(a)) return std::unexpected(spawn_error(SpawnStage::setup, Error("an argument holds a NUL byte")));
  if (holds_nul(dir)) return std::unexpected(spawn_error(SpawnStage::setup, Error("the directory holds a NUL byte")));

  detail::SpawnRequest request;
  wire::RequestHead& head = request.head;
  std::string& payload = request.payload;
  append_string(payload, program);
  for (const auto& a : command.args) append_string(payload, a);
  head.argc = static_cast<std::uint32_t>(command.args.size() + 1);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    append_string(payload, *e);
    ++head.envc;
  }
  auto setup_failure = [] { return std::unexpected(spawn_error(SpawnStage::setup, Error::last_os_error())); };
  PipePair status;
  if (!make_status_pair(status)) return setup_failure();
  ::fcntl(status.read, F_SETFL, ::fcntl(status.read, F_GETFL) | O_NONBLOCK);
  sys.status = std::exchange(status.read, -1);
  request.fds.push_back(status.write);
  request.owned.push_back(std::exchange(status.write, -1));
  if (command.dir_fd >= 0) {
    head.flags |= wire::kDirFd;
    const int copy = copy_for_request(request, command.dir_fd);
    if (copy < 0) return setup_failure();
    request.fds.push_back(copy);
  } else if (!dir.empty()) {
    head.flags |= wire::kDirPath;
    append_string(payload, dir);
  }
  if (command.kill_with_relay) head.flags |= wire::kDeathSignal;

  PipePair in, out, err;
  int null_fd = -1;
  const ChildStream how[3] = {command.in, command.out, command.err};
  PipePair* pipes[3] = {&in, &out, &err};
  const wire::Flag flags[3] = {wire::kStdin, wire::kStdout, wire::kStderr};
  for (int target = 0; target < 3; ++target) {
    int child_end = -1;
    if (how[target] == ChildStream::pipe) {
      if (!make_pipe(*pipes[target])) return setup_failure();
      child_end = target == 0 ? std::exchange(pipes[target]->read, -1) : std::exchange(pipes[target]->write, -1);
      request.owned.push_back(child_end);
    } else if (how[target] == ChildStream::null) {
      if (null_fd < 0) {
        null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd < 0) return setup_failure();
        request.owned.push_back(null_fd);
      }
      child_end = null_fd;
    } else if (::fcntl(target, F_GETFD) >= 0) {
      // The relay's own stream; a closed one stays closed in the child.
      child_end = copy_for_request(request, target);
      if (child_end < 0) return setup_failure();
    }
    if (child_end >= 0) {
      head.flags |= flags[target];
      request.fds.push_back(child_end);
    }
  }
  sys.in = std::exchange(in.write, -1);
  sys.out = std::exchange(out.read, -1);
  sys.err = std::exchange(err.read, -1);
  return request;
}

// The start's answer on the status pipe, waited for on the caller's executor
// until the exchange's limit (afresh when the request was retried into a new
// spawner).
asio::awaitable<std::expected<wire::StartRecord, SpawnError>> start_answer(int status,
                                                                         const detail::Submitted& submitted) {
  auto failed = [](Error error) { return std::unexpected(spawn_error(SpawnStage::setup, std::move(error))); };
  auto deadline = submitted.deadline;
  for (;;) {
    auto race = co_await status_ready_by(status, deadline);
    if (race.timed_out()) {
      if (race.timer_error) co_return failed(Error(race.timer_error.message()));
      auto later = detail::spawn_overdue(submitted.ticket);
      if (!later) co_return std::unexpected(std::move(later.error()));
      deadline = *later;
      continue;
    }
    if (const auto& [ec] = *race.finished; ec) co_return failed(Error(ec.message()));
    wire::StartRecord record;
    const ssize_t n = read_record(status, record);
    if (n == static_cast<ssize_t>(sizeof record)) co_return record;
    if (n == 0) co_return failed(detail::spawner_end_error(submitted.ticket));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    co_return failed(n < 0 ? Error::last_os_error() : Error("a short start record from the spawner"));
  }
}

asio::awaitable<std::expected<std::unique_ptr<ChildProcess::Platform>, SpawnError>> spawn_child(
    ProcessCommand command) {
  install_signal_handling();
  auto sys = std::make_unique<ChildProcess::Platform>();
  auto request = request_for(command, *sys);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto submitted = detail::submit_spawn(std::move(*request));
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  sys->ticket = submitted->ticket;
  auto answer = co_await start_answer(sys->status, *submitted);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  sys->start_answered = true;
  detail::start_settled(std::exchange(sys->ticket, nullptr), &*answer);
  if (answer->pid <= 0) co_return std::unexpected(detail::start_failure(*answer));
  if (!detail::adopt_child(answer->pid, answer->generation)) {
    detail::drop_unadopted(answer->pid, answer->generation);
    co_return std::unexpected(spawn_error(SpawnStage::setup, Error("the process spawner ended before it answered")));
  }
  sys->pid = answer->pid;
  sys->generation = answer->generation;
  sys->listed = list_group(sys->pid);
  co_return sys;
}

// The status pipe of a started child ended without its exit: its spawner
// died. The link thread keeps the exits it finds then; waits (briefly, and
// not past `deadline`) until it has dealt with that end.
asio::awaitable<void> until_spawner_end_handled(std::uint32_t generation, Clock::time_point deadline) {
  const auto until = std::min(deadline, Clock::now() + detail::spawner_end_patience());
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!detail::spawner_end_handled(generation) && Clock::now() < until) {
    pause.expires_after(std::chrono::milliseconds(5));
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::deferred));
    if (ec) co_return;
  }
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

asio::awaitable<std::expected<ChildProcess, SpawnError>> ChildProcess::spawn(ProcessCommand command) {
  auto started = co_await spawn_child(std::move(command));
  if (!started) co_return std::unexpected(std::move(started.error()));
  ChildProcess child;
  child.pid_ = (*started)->pid;
  child.sys_ = std::move(*started);
  co_return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), sys_(std::move(other.sys_)) {}

ChildProcess::~ChildProcess() = default;

PipeEnd ChildProcess::take_stdin() { return sys_ ? std::exchange(sys_->in, -1) : kNoPipe; }
PipeEnd ChildProcess::take_stdout() { return sys_ ? std::exchange(sys_->out, -1) : kNoPipe; }
PipeEnd ChildProcess::take_stderr() { return sys_ ? std::exchange(sys_->err, -1) : kNoPipe; }

void ChildProcess::kill_group() {
  if (sys_ && sys_->pid > 0) detail::kill_group(sys_->pid, sys_->generation);
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (!sys_ || sys_->pid <= 0) return fail("the process was already reaped");
  wire::ExitRecord record;
  ssize_t n = 0;
  do {
    n = ::read(sys_->status, &record, sizeof record);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::optional<ExitStatus>();
  if (n < 0) return fail(Error::last_os_error());
  if (n == 0) {
    // The spawner died before it told of the end. An end it had not told of
    // yet is the child's own; otherwise the group was killed with the
    // spawner (by it, or by the relay when it heard of the death). Make
    // sure while the group is still the child's, and say so.
    if (auto left = detail::exit_left_behind(sys_->pid, sys_->generation)) {
      record = *left;
    } else {
      detail::kill_group(sys_->pid, sys_->generation);
      record = wire::ExitRecord{-1, SIGKILL};
    }
  } else if (n != static_cast<ssize_t>(sizeof record)) {
    return fail("a short exit record from the spawner");
  }
  sys_->reaped();
  return std::optional<ExitStatus>(exit_status_of(record));
}

asio::awaitable<Result<bool>> ChildProcess::wait_ended_until(Clock::time_point deadline) {
  if (!sys_ || sys_->pid <= 0) co_return fail("the process was already reaped");
  auto race = co_await status_ready_by(sys_->status, deadline);
  auto ended = detail::ended_in_time(race);
  if (ended && *ended && at_end(sys_->status)) co_await until_spawner_end_handled(sys_->generation, deadline);
  co_return ended;
}

}  // namespace relay::platform

#endif
