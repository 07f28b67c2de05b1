#pragma once
// The spawner: one small helper process that forks every child of the relay.
//
// Forking the relay itself copies its whole address space and page tables for
// every child, and a child's parent-death signal follows whichever thread
// forked it. The spawner instead is forked once, early, from the still small
// relay; it talks to the relay over a close-on-exec socket pair, receives each
// child's argv, environment, directory and standard streams (the descriptors
// passed with SCM_RIGHTS), forks the child from its own small address space
// and reports back the pid and a status pipe that turns readable once the
// child has ended. It reaps a child only after the relay has taken its exit,
// so the child's group id is never reused while the relay may still kill it.
//
// The spawner is a child subreaper: every descendant that loses its parent (a
// shell's background job, a daemon that called setsid) is re-parented to it.
// When the relay ends in any way, SIGKILL included, the socket reads end of
// file and the spawner kills every group it started and every descendant it
// inherited, reaps them and exits. A spawner that dies while the relay runs is
// reported, the groups it started are killed, and a new one is started.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#ifndef _WIN32
#include <sys/types.h>
#endif

#include "error.hpp"
#include "platform/process.hpp"
#include "platform/spawner_wire.hpp"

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

// A child the spawner started.
struct SpawnedChild {
  pid_t pid = -1;
  int status_fd = -1;            // readable once the child ended; an ExitRecord, or end of file if the spawner died
  unsigned long generation = 0;  // the spawner that started it
};

// Sends one spawn request (the head's kind, argc, envc and payload set by the
// caller) and waits for its reply. Starts a spawner when none runs.
std::expected<SpawnedChild, SpawnError> spawn_through_spawner(spawner_wire::RequestHead head, std::string_view payload,
                                                              std::span<const int> fds);

// Lets the spawner that started `pid` reap it. Nothing when that spawner is gone.
void release_child(pid_t pid, unsigned long generation);

// The spawner's own loop, in a freshly forked process: never returns.
// Children start with `child_descriptor_limit` as their soft limit on open
// descriptors (0: the spawner's own).
[[noreturn]] void run_spawner(int socket, std::uint64_t child_descriptor_limit);

}  // namespace detail
#endif
}  // namespace relay::platform
