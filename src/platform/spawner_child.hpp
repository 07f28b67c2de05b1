#pragma once
// A new child of the spawner, from clone up to exec.
//
// The child shares the spawner's memory (CLONE_VM) but the spawner does not
// wait for it (no CLONE_VFORK): nothing is copied, and one slow exec holds no
// other start. So the child touches nothing the spawner may change meanwhile:
// it runs on a stack of its own, reads only its plan (which the spawner leaves
// alone until the start settled) and values fixed when the spawner started,
// and makes its system calls directly, never through the C library, whose
// wrappers would write errno, which it shares with the spawner. It reports a
// failure on its start pipe, whose close on exec tells that the program runs.
// After a failure it still runs on its stack until it has exited, so the
// spawner keeps its region until it has seen the child end.
#ifndef _WIN32

#include <cstddef>
#include <cstdint>

#include "platform/spawner_wire.hpp"

namespace relay::platform::detail {

struct ChildPlan {
  std::uint32_t flags = 0;  // of the request
  int fds[spawner_wire::kMaxFds] = {};  // the request's descriptors after the status pipe, in the order of the flags
  std::size_t fd_count = 0;
  char** argv = nullptr;
  char** envp = nullptr;
  const char* dir_path = nullptr;
  int start_fd = -1;         // the start pipe's write end, closed by exec
  int spawner = 0;           // the spawner's pid: with kDeathSignal, a child whose parent is already another ends
  std::uint64_t files = 0;   // the soft descriptor limit the program gets; 0: as inherited
  std::int64_t linger_ms = 0;  // tests only: how long a child that failed stays before it exits
};

// What the child writes on its start pipe when it cannot run the program.
struct ChildFailure {
  std::int32_t stage;  // a SpawnStage
  std::int32_t err;
};

// The new child's entry (`arg` is its ChildPlan); never returns.
int run_child(void* arg);

// Whether children share the spawner's memory here: not on machines whose
// system calls this file does not make itself, nor under ThreadSanitizer,
// which hooks every function; there they start as plain copies of it (slower,
// as safe).
bool children_share_memory();

}  // namespace relay::platform::detail

#endif
