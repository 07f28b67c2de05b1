#pragma once
// The spawner: one small helper process that forks every child of the relay.
//
// Forking the relay itself copies its whole address space and page tables for
// every child, and a child's parent-death signal follows whichever thread
// forked it. The spawner instead is forked once, early, from the still small
// relay; it talks to the relay over a close-on-exec socket pair, receives each
// child's argv, environment, directory, standard streams and status pipe (the
// descriptors passed with SCM_RIGHTS), starts the child from its own small
// address space without waiting for its exec (many starts may be under way)
// and answers on the status pipe: the pid once the program runs (or the step
// that failed), later the exit. It reaps a child only after the relay has
// taken its exit, so the child's group id is never reused while the relay may
// still kill it. Children start with the descriptor limit the relay was
// started with; the spawner itself runs with the raised one, as it holds
// descriptors for every child.
//
// The spawner is a child subreaper: every descendant that loses its parent (a
// shell's background job, a daemon that called setsid) is re-parented to it.
// When the relay ends in any way, SIGKILL included, the socket reads end of
// file and the spawner kills every group it started and every descendant it
// inherited, reaps them and exits. A spawner that dies while the relay runs is
// reported, the groups it started are killed, and a new one is started.
//
// No caller ever waits on the spawner: a request is sent at once when the
// socket takes it (never blocking), else by the link thread, which also starts
// spawners and sees them die; the answer comes on the child's own status
// pipe, which the caller awaits on its executor. Every exchange, sending
// included, is bounded by one limit; a spawner that owes an answer (or has
// not taken what it was sent) and shows no progress within it is killed and
// handled as one that died.
//
// The status pipe is a socket pair: a caller that gives up a start shuts its
// reading down, after which the spawner's answer fails (and it kills the
// child), while an answer written before is still there to read.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "platform/process.hpp"

#ifndef _WIN32
#include <sys/types.h>

#include "platform/spawner_wire.hpp"
#endif

namespace relay::platform {

// Starts the spawner now. Meant for the start of `serve`, while the process is
// small and runs one thread; elsewhere the first child starts it. Nothing when
// one runs already; a failure is left for the first child to report.
void start_spawner();

// Receives the report of a spawner that died while the relay ran (its exit
// and what was done about it). Until one is set it goes to standard error.
void on_spawner_fault(std::function<void(const Error&)> report);

// The running spawner's process id, or -1 (always on Windows, where a job
// object per child does this work).
long spawner_pid();

#ifndef _WIN32
namespace detail {

// One spawn request: the head's flags, argc and envc and the payload set by
// the caller; `fds` are sent in order, the status pipe's write end first, then
// the others in the order of the flags; `owned` are closed once the request
// was sent or dropped (some of `fds` are among them).
struct SpawnRequest {
  spawner_wire::RequestHead head;
  std::string payload;
  std::vector<int> fds;
  std::vector<int> owned;

  SpawnRequest() = default;
  SpawnRequest(SpawnRequest&& other) noexcept;
  SpawnRequest& operator=(SpawnRequest&&) = delete;
  ~SpawnRequest();
};

// What the link knows of one handed-over spawn request.
struct SpawnTicket;

// A request handed over: its StartRecord comes on the status pipe, or its
// end of file when the spawner that took it ended first.
struct Submitted {
  std::chrono::steady_clock::time_point deadline;  // the exchange's limit, sending included
  std::shared_ptr<SpawnTicket> ticket;
};

// Hands one spawn request to the link, which sends it at once when the
// socket takes it, else from its own thread. Never waits. Starts a spawner
// when none runs.
std::expected<Submitted, SpawnError> submit_spawn(SpawnRequest request);

// The StartRecord of `ticket` had not come by its deadline. A later deadline
// when the request was retried into a new spawner since; else the error to
// answer, and its spawner is taken for hung (killed and replaced) when it
// has shown no progress at all for the limit.
std::expected<std::chrono::steady_clock::time_point, SpawnError> spawn_overdue(
    const std::shared_ptr<SpawnTicket>& ticket);

// The caller is done with `ticket`'s start: it read `record`, or gave the
// start up (`record` null, or the answer it found then). A request not yet
// begun is taken back; an answer of the running spawner counts as its progress.
void start_settled(const std::shared_ptr<SpawnTicket>& ticket, const spawner_wire::StartRecord* record);

// Why the status pipe of `ticket` ended before its answer.
Error spawner_end_error(const std::shared_ptr<SpawnTicket>& ticket);

// The error a StartRecord without a child stands for.
SpawnError start_failure(const spawner_wire::StartRecord& record);

// The child a StartRecord told of is the caller's now: its group is killed
// with its spawner should that die. False when that spawner is gone already;
// the caller kills the group itself then.
bool adopt_child(pid_t pid, std::uint32_t generation);

// Lets the spawner that started `pid` reap it: sent at once or queued, never
// waits. Nothing when that spawner is gone.
void release_child(pid_t pid, std::uint32_t generation);

// A child whose start was answered but that nobody took: killed and released.
void drop_unadopted(pid_t pid, std::uint32_t generation);

// Kills the group of the adopted child `pid` of spawner `generation` while
// that id is surely still its own: its spawner runs (and reaps nothing not
// released) or its end is not dealt with yet (what it left stays unreaped
// until then). Nothing once that end was dealt with: the group was killed
// then and its processes reaped, so the id may be another's by now.
void kill_group(pid_t pid, std::uint32_t generation);

// The exit of `pid`, of the spawner `generation`, when it had ended before
// that spawner died without telling of it.
std::optional<spawner_wire::ExitRecord> exit_left_behind(pid_t pid, std::uint32_t generation);

// Whether the link has dealt with the end of spawner `generation` (false
// while that spawner still counts as running, or its end is being dealt
// with). A caller that found the spawner gone waits for this, at most
// spawner_end_patience(), before it asks exit_left_behind.
bool spawner_end_handled(std::uint32_t generation);
std::chrono::steady_clock::duration spawner_end_patience();

// The spawner's own loop, in a freshly forked process: never returns.
[[noreturn]] void run_spawner(int socket, spawner_wire::SpawnerSettings settings);

}  // namespace detail
#endif
}  // namespace relay::platform
