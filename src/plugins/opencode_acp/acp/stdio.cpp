#include "plugins/opencode_acp/acp/stdio.hpp"

#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#ifdef _WIN32
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#endif

#include "logging.hpp"
#include "platform/process.hpp"
#include "plugins/opencode_acp/acp/limits.hpp"
#include "task_log.hpp"
#include "util/deadline.hpp"
#include "util/strand.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace relay::plugins::opencode_acp::acp {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "quorvane_relay::plugins::opencode_acp::acp::stdio";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

#ifdef _WIN32
using PipeStream = asio::windows::stream_handle;
#else
using PipeStream = asio::posix::stream_descriptor;
#endif

void close_pipe(platform::PipeEnd end) {
  if (end == platform::kNoPipe) return;
#ifdef _WIN32
  ::CloseHandle(end);
#else
  ::close(end);
#endif
}

// A system error as the operating system words it ("Broken pipe (os error 32)").
Error io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error(ec.message());
}

template <class T>
std::string optional_text(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : std::string("none");
}

#ifdef RELAY_TESTING
// A text that makes the reader throw when a line of the agent holds it, as a
// fault inside the reader would.
std::optional<std::string> reader_fault_marker() {
  const char* marker = std::getenv("QUORVANE_RELAY_TEST_ACP_READER_FAULT");
  if (!marker || !*marker) return std::nullopt;
  return std::string(marker);
}
#endif

}  // namespace

// What the owner and a process's supervisor share. The queue and its flags
// are guarded by `mutex`; the child by `process_mutex`, so a kill from the
// owner's thread never meets the reaping (after which its group id may be
// reused).
struct AgentLink {
  std::mutex mutex;
  std::deque<ClientEvent> items;  // at most kClientEventCapacity
  bool receiver_gone = false;     // the owner let go: nothing more is taken
  bool closed = false;            // the supervisor ended: nothing more comes
  std::shared_ptr<events::WakeSignal> owner_wake;
  events::WakeSignal ready;  // raised when an event arrives in an empty queue (the owner waits on it)
  events::WakeSignal room;   // raised when a full queue gives one up, or the owner leaves (the supervisor waits)

  std::mutex process_mutex;
  std::optional<platform::ChildProcess> child;

  // SIGKILL to the group, unless the process was reaped already.
  void kill() {
    std::lock_guard lock(process_mutex);
    if (child) child->kill_group();
  }
};

namespace {

// The supervisor's side of one process: its two output pipes and their
// readers. Touched only on the supervisor's strand.
struct Outputs {
  Outputs(const asio::any_io_executor& strand, platform::PipeEnd out_end, platform::PipeEnd err_end)
      : out(strand, out_end), err(strand, err_end) {}
  PipeStream out;
  PipeStream err;
  bool out_done = false;
  bool err_done = false;
  bool abandon = false;      // the drain time is over: readers stop at once
  events::WakeSignal ended;  // raised as each reader ends
  std::string tail;          // the last kStderrTailBytes bytes of standard error
};

enum class HandOver { taken, gone, abandoned };

// Queues `events` for the owner in order, waiting while the queue is full;
// stops when the owner has gone or (with `abandon`) once the drain time is over.
asio::awaitable<HandOver> hand_over(AgentLink& link, std::vector<ClientEvent>& events, const bool* abandon) {
  std::size_t next = 0;
  while (next < events.size()) {
    std::shared_ptr<events::WakeSignal> wake;
    bool woke = false;
    {
      std::lock_guard lock(link.mutex);
      if (link.receiver_gone) co_return HandOver::gone;
      if (abandon && *abandon) co_return HandOver::abandoned;
      const bool was_empty = link.items.empty();
      while (next < events.size() && link.items.size() < kClientEventCapacity)
        link.items.push_back(std::move(events[next++]));
      if (was_empty && !link.items.empty()) {
        woke = true;
        wake = link.owner_wake;
      }
    }
    if (woke) {
      link.ready.raise();
      if (wake) wake->raise();
    }
    if (next < events.size()) co_await link.room.wait();
  }
  events.clear();
  co_return HandOver::taken;
}

// Standard output, line by line, into the queue. Ends at the end of the
// stream, when the drain time is over, when the owner has gone (the group is
// then killed), or at unreadable output (the group is killed too).
asio::awaitable<void> read_lines(std::shared_ptr<AgentLink> link, std::shared_ptr<Outputs> io) {
  std::vector<char> buffer(kPipeReadBytes);
  std::string partial;
  std::vector<ClientEvent> lines;
  std::optional<std::string> unreadable;
#ifdef RELAY_TESTING
  const auto fault = reader_fault_marker();
#endif
  auto take = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
#ifdef RELAY_TESTING
    if (fault && line.find(*fault) != std::string::npos) throw std::runtime_error("injected reader fault");
#endif
    if (line.size() > kMaxLineBytes) unreadable = fmt::format("a line is longer than {} bytes", kMaxLineBytes);
    else if (!util::is_valid_utf8(line)) unreadable = std::string("a line is not valid UTF-8");
    else {
      // A line grown piece by piece may hold twice its size; a queue of them should not.
      if (line.capacity() > 4096 && line.capacity() - line.size() > line.size() / 4) line.shrink_to_fit();
      lines.push_back(ClientEvent::line(std::move(line)));
    }
  };
  for (;;) {
    auto [ec, n] = co_await io->out.async_read_some(asio::buffer(buffer), kTuple);
    if (io->abandon) break;
    const bool at_end = ec == asio::error::eof || (!ec && n == 0);
    if (ec && !at_end && ec != asio::error::operation_aborted) unreadable = io_error(ec).message();
    if (!ec) {
      std::string_view data(buffer.data(), n);
      while (!data.empty() && !unreadable) {
        const auto nl = data.find('\n');
        if (nl == std::string_view::npos) {
          partial.append(data);
          break;
        }
        if (partial.empty()) {
          take(std::string(data.substr(0, nl)));
        } else {
          partial.append(data.substr(0, nl));
          take(std::exchange(partial, {}));
        }
        data.remove_prefix(nl + 1);
      }
      // One byte more for a "\r" before the line end.
      if (!unreadable && partial.size() > kMaxLineBytes + 1)
        unreadable = fmt::format("a line is longer than {} bytes", kMaxLineBytes);
    }
    if (at_end && !unreadable && !partial.empty()) take(std::exchange(partial, {}));
    // The lines before a fault came before it: they are delivered first.
    if (!lines.empty()) {
      auto handed = co_await hand_over(*link, lines, &io->abandon);
      if (handed == HandOver::gone) link->kill();
      if (handed != HandOver::taken) break;
    }
    if (unreadable) {
      RELAY_DEBUG(kTarget, "agent stdout could not be read; killing it", log::field("error", *unreadable));
      link->kill();
      break;
    }
    if (ec || at_end) break;
  }
  io->out_done = true;
  io->ended.raise();
}

// Standard error: each piece up to a line end is logged by its length (never
// its text), and the last kStderrTailBytes bytes are kept.
asio::awaitable<void> read_tail(std::shared_ptr<Outputs> io) {
  std::vector<char> buffer(kPipeReadBytes);
  std::size_t piece = 0;  // bytes of the piece read so far
  for (;;) {
    auto [ec, n] = co_await io->err.async_read_some(asio::buffer(buffer), kTuple);
    if (ec || n == 0 || io->abandon) break;
    std::string_view data(buffer.data(), n);
    io->tail.append(data);
    if (io->tail.size() > kStderrTailBytes) io->tail.erase(0, io->tail.size() - kStderrTailBytes);
    for (auto nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n')) {
      RELAY_DEBUG(kTarget, "agent stderr", log::field("len", piece + nl + 1));
      piece = 0;
      data.remove_prefix(nl + 1);
    }
    piece += data.size();
  }
  if (piece > 0) RELAY_DEBUG(kTarget, "agent stderr", log::field("len", piece));
  io->err_done = true;
  io->ended.raise();
}

// Marks the link closed however the supervisor ends (also when its frame is
// destroyed with its execution context), so the owner is never left waiting.
struct CloseLink {
  AgentLink& link;
  ~CloseLink() {
    std::lock_guard lock(link.mutex);
    link.closed = true;
  }
};

// The end of the process, seen from the process: the rest of its group is
// killed before it is reaped, the pipes are drained for at most a second and
// closed, and the exit record is the last event.
asio::awaitable<AcpExit> watch_end(std::shared_ptr<AgentLink> link, std::shared_ptr<Outputs> io) {
  auto ended = co_await link->child->wait_ended();
  std::optional<platform::ExitStatus> status;
  std::optional<Error> reap_error;
  {
    std::lock_guard lock(link->process_mutex);
    link->child->kill_group();
    if (!ended) {
      reap_error = std::move(ended.error());
    } else if (auto reaped = link->child->try_wait(); !reaped) {
      reap_error = std::move(reaped.error());
    } else if (*reaped) {
      status = **reaped;
    } else {
      reap_error = Error("the process had not ended");
    }
  }

  const auto drain_until = Clock::now() + kExitDrainLimit.duration();
  while (!(io->out_done && io->err_done))
    if (!co_await io->ended.wait_until(drain_until)) break;
  io->abandon = true;
  boost::system::error_code ignored;
  io->out.cancel(ignored);
  io->err.cancel(ignored);
  link->room.raise();  // a reader waiting for room sees the abandon
  while (!(io->out_done && io->err_done)) co_await io->ended.wait();
  io->out.close(ignored);
  io->err.close(ignored);

  AcpExit exit;
  if (status) {
    exit.code = status->code;
    exit.signal = status->signal;
  } else {
    RELAY_DEBUG(kTarget, "agent process could not be reaped", log::field("error", reap_error->message()));
  }
  exit.stderr_tail = util::utf8_lossy(io->tail);
  RELAY_DEBUG(kTarget, "agent process exited", log::field("code", optional_text(exit.code)),
              log::field("signal", optional_text(exit.signal)));
  co_return exit;
}

// A reader that failed has ended: the end of the process is awaited without
// it, and the process is killed, so that its end and exit record come soon.
void reader_failed(const std::shared_ptr<AgentLink>& link, const std::shared_ptr<Outputs>& io, bool out) {
  (out ? io->out_done : io->err_done) = true;
  io->ended.raise();
  link->kill();
}

// Tells the owner that nothing more comes.
void close_link(AgentLink& link) {
  std::shared_ptr<events::WakeSignal> wake;
  {
    std::lock_guard lock(link.mutex);
    link.closed = true;
    wake = link.owner_wake;
  }
  link.ready.raise();
  if (wake) wake->raise();
}

asio::awaitable<void> supervise(std::shared_ptr<AgentLink> link, std::shared_ptr<Outputs> io) {
  CloseLink close_guard{*link};
  auto strand = co_await asio::this_coro::executor;
  util::spawn_task(strand,
                   {.name = "acp.stderr",
                    .report = log::task_failed,
                    .on_failure = [link, io](const util::TaskFailure&) { reader_failed(link, io, false); }},
                   read_tail(io));
  util::spawn_task(strand,
                   {.name = "acp.reader",
                    .report = log::task_failed,
                    .on_failure = [link, io](const util::TaskFailure&) { reader_failed(link, io, true); }},
                   read_lines(link, io));
  AcpExit exit = co_await watch_end(link, io);
  std::vector<ClientEvent> last;
  last.push_back(ClientEvent::exited(std::move(exit)));
  co_await hand_over(*link, last, nullptr);
  close_link(*link);
}

}  // namespace

struct StdioAgent::Input {
  Input(const asio::any_io_executor& executor, platform::PipeEnd end) : pipe(executor, end) {}
  PipeStream pipe;
};

StdioAgent::StdioAgent(config::AgentKind kind, std::string command, std::vector<std::string> args,
                       filesystem::ResolvedMountPath dir)
    : kind_(kind), command_(std::move(command)), args_(std::move(args)), dir_(std::move(dir)) {}

StdioAgent::StdioAgent(StdioAgent&&) noexcept = default;

StdioAgent::~StdioAgent() { detach(); }

void StdioAgent::detach() {
  if (!link_) return;
  {
    std::lock_guard lock(link_->mutex);
    link_->receiver_gone = true;
    link_->items.clear();
  }
  link_->room.raise();
  link_->kill();
  link_.reset();
}

asio::awaitable<AcpStatus> StdioAgent::start() {
  auto executor = co_await asio::this_coro::executor;
  auto program = platform::locate_program(command_);
  if (!program) {
    if (program.error().failure == platform::LocateFailure::not_found)
      co_return std::unexpected(AcpError(AcpError::CommandNotFound{kind_, command_}));
    co_return std::unexpected(AcpError(AcpError::Spawn{std::move(program.error().error)}));
  }
  platform::ProcessCommand run;
  run.program = std::move(*program);
  run.args = args_;
  run.dir = dir_.absolute;
  run.in = run.out = run.err = platform::ChildStream::pipe;
  run.kill_with_relay = true;
#ifndef _WIN32
  // The directory the guard resolved, entered through the mount's own descriptor.
  auto target = filesystem::mount_target(dir_);
  if (!target) co_return std::unexpected(AcpError(AcpError::Spawn{std::move(target.error())}));
  auto entered = target->open(O_PATH | O_DIRECTORY);
  if (!entered) co_return std::unexpected(AcpError(AcpError::Spawn{std::move(entered.error())}));
  run.dir_fd = entered->get();
#endif
  auto child = co_await platform::ChildProcess::spawn(std::move(run));
  if (!child) co_return std::unexpected(AcpError(AcpError::Spawn{std::move(child.error().error)}));
  const platform::PipeEnd in = child->take_stdin(), out = child->take_stdout(), err = child->take_stderr();
  if (in == platform::kNoPipe || out == platform::kNoPipe || err == platform::kNoPipe) {
    for (auto end : {in, out, err}) close_pipe(end);
    child->kill_group();
    co_return std::unexpected(AcpError(AcpError::Spawn{Error("the agent process has no stdio pipes")}));
  }
  RELAY_DEBUG(kTarget, "agent process started", log::field("pid", child->pid()), log::field("args", args_.size()));

  auto strand = util::own_strand(executor);
  auto link = std::make_shared<AgentLink>();
  link->child.emplace(std::move(*child));
  link->owner_wake = wake_;
  auto outputs = std::make_shared<Outputs>(strand, out, err);
  // A supervisor that fails kills the group; the owner then sees an end without a record.
  util::spawn_task(strand,
                   {.name = "acp.supervisor",
                    .report = log::task_failed,
                    .on_failure =
                        [link](const util::TaskFailure&) {
                          link->kill();
                          close_link(*link);
                        }},
                   supervise(link, std::move(outputs)));

  detach();
  stdin_ = std::make_unique<Input>(executor, in);
  link_ = std::move(link);
  co_return AcpStatus{};
}

asio::awaitable<AcpStatus> StdioAgent::send(std::string line) {
  if (!stdin_) co_return std::unexpected(AcpError(AcpError::AgentExited{}));
  line.push_back('\n');
  std::string_view rest(line);
  while (!rest.empty()) {
    auto race = co_await util::before_deadline(
        stdin_->pipe.async_write_some(asio::buffer(rest.data(), rest.size()), asio::deferred),
        Clock::now() + kWriteStallLimit.duration());
    if (race.timed_out()) {
      // The agent took nothing for the whole limit; what it got of the line would corrupt the next one.
      stdin_.reset();
      if (link_) link_->kill();
      co_return std::unexpected(AcpError(AcpError::Write{
          Error(fmt::format("the agent took no input for {} seconds", kWriteStallLimit.secs))}));
    }
    const auto& [write_ec, written] = *race.finished;
    if (write_ec) co_return std::unexpected(AcpError(AcpError::Write{io_error(write_ec)}));
    if (written == 0) co_return std::unexpected(AcpError(AcpError::Write{Error("failed to write whole buffer")}));
    rest.remove_prefix(written);
  }
  co_return AcpStatus{};
}

std::optional<ClientEvent> StdioAgent::try_recv() {
  if (exit_) return ClientEvent::exited(*exit_);
  if (!link_) {
    exit_.emplace();
    return ClientEvent::exited(*exit_);
  }
  std::optional<ClientEvent> event;
  bool was_full = false;
  bool closed = false;
  {
    std::lock_guard lock(link_->mutex);
    if (!link_->items.empty()) {
      was_full = link_->items.size() >= kClientEventCapacity;
      event = std::move(link_->items.front());
      link_->items.pop_front();
    } else {
      closed = link_->closed;
    }
  }
  if (was_full) link_->room.raise();
  if (event) {
    if (const AcpExit* exit = event->exit()) exit_ = *exit;
    return event;
  }
  if (closed) {
    exit_.emplace();
    return ClientEvent::exited(*exit_);
  }
  return std::nullopt;
}

bool StdioAgent::ready_now() {
  if (exit_ || !link_) return true;
  std::lock_guard lock(link_->mutex);
  return !link_->items.empty() || link_->closed;
}

asio::awaitable<std::optional<ClientEvent>> StdioAgent::recv_until(Clock::time_point deadline) {
  for (;;) {
    if (auto event = try_recv()) co_return event;
    // try_recv gave none, so the agent was started and link_ is set.
    if (!co_await link_->ready.wait_until(deadline)) co_return try_recv();
  }
}

asio::awaitable<ClientEvent> StdioAgent::recv() {
  for (;;)
    if (auto event = co_await recv_until(Clock::time_point::max())) co_return std::move(*event);
}

void StdioAgent::set_wake(std::shared_ptr<events::WakeSignal> wake) {
  wake_ = wake;
  if (link_) {
    std::lock_guard lock(link_->mutex);
    link_->owner_wake = wake;
  }
  if (wake && ready_now()) wake->raise();
}

asio::awaitable<AcpExit> StdioAgent::stop() {
  stdin_.reset();
  const auto grace_until = Clock::now() + kStopGraceLimit.duration();
  while (auto event = co_await recv_until(grace_until))
    if (const AcpExit* exit = event->exit()) co_return *exit;
  if (link_) link_->kill();
  for (;;) {
    auto event = co_await recv();
    if (const AcpExit* exit = event.exit()) co_return *exit;
  }
}

}  // namespace relay::plugins::opencode_acp::acp
