#pragma once
// What the relay and its spawner say to each other over their socket pair.
//
// The relay sends a request head (with descriptors attached to it) followed by
// `payload` bytes. A spawn request brings the write end of the child's status
// pipe: the spawner answers on it, first with a StartRecord once the child
// has run exec (or could not), later with the ExitRecord. The spawner writes
// nothing on the socket, so it never waits for the relay; release requests
// have no answer. Both ends run on one machine, so records go as they lie in
// memory.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace relay::platform::spawner_wire {

enum Kind : std::uint32_t {
  kSpawn = 1,    // start a child
  kRelease = 2,  // the relay has taken the child's exit (or dropped it): reap it
};

// Flags of a spawn request; the attached descriptors come in this order,
// after the status pipe's write end, which always comes first.
enum Flag : std::uint32_t {
  kDirFd = 1u << 0,      // a directory descriptor to enter
  kStdin = 1u << 1,      // a descriptor for the child's 0; without it 0 is closed
  kStdout = 1u << 2,     // ... for 1
  kStderr = 1u << 3,     // ... for 2
  kDirPath = 1u << 4,    // the payload ends with a directory path to enter
  kDeathSignal = 1u << 5,  // the child gets SIGKILL as soon as the spawner dies
};

inline constexpr unsigned kMaxFds = 5;

struct RequestHead {
  std::uint32_t kind = 0;
  std::uint32_t flags = 0;
  std::int32_t pid = 0;         // kRelease: the child
  std::uint32_t argc = 0;       // strings of argv, argv[0] being the program run
  std::uint32_t envc = 0;       // strings of the environment, after argv
  std::uint32_t payload = 0;    // bytes after the head: NUL-terminated strings
};

// The answer to a spawn request, first on its status pipe: pid > 0 when the
// child runs the program, else the step that failed and its errno.
struct StartRecord {
  std::int32_t pid = -1;
  std::int32_t stage = 0;  // a SpawnStage, or one of the k... values below
  std::int32_t error = 0;
  std::uint32_t generation = 0;  // of the spawner that started the child
};

// Stages of starts that did not fail at a step of the child:
inline constexpr std::int32_t kNotStartedInTime = -1;  // no exec within the spawner's limit: killed
inline constexpr std::int32_t kNoSpawner = -2;         // the relay could not start a spawner (error: errno)
inline constexpr std::int32_t kNotTaken = -3;          // two spawners in turn ended before they took it

// What a spawner is started with.
struct SpawnerSettings {
  std::uint64_t child_descriptors = 0;  // the soft descriptor limit children get; 0: the spawner's own
  std::uint64_t own_descriptors = 0;    // the spawner's own soft limit; 0: as inherited
  std::int64_t start_limit_ms = 0;      // longest wait for one child's exec
  std::uint32_t generation = 0;         // told back in every StartRecord
  std::int64_t failed_child_linger_ms = 0;  // tests only: a child that failed stays this long before it exits
};

// What the spawner writes on a child's status pipe once it has ended; exactly
// one of the two is not negative.
struct ExitRecord {
  std::int32_t code = -1;
  std::int32_t signal = -1;
};

// The spawner's own bounds; a larger request fails as exec would (E2BIG).
inline constexpr std::uint32_t kMaxPayload = 4u << 20;
inline constexpr std::uint32_t kMaxStrings = 1u << 19;

// What `receive_head` read.
struct Received {
  ssize_t bytes = -1;        // of the head; -1 on an error
  std::size_t fd_count = 0;  // descriptors kept in the caller's array
  bool truncated = false;    // the kernel dropped descriptors that did not fit
};

// Reads one head of `size` bytes from `sock`, all of it, with the descriptors
// sent along (close-on-exec). The first `max_fds` (at most kMaxFds) go to `fds`;
// any more are closed. Allocates nothing, so the spawner may call it.
inline Received receive_head(int sock, void* head, std::size_t size, int* fds, std::size_t max_fds) {
  iovec iov{head, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  Received out;
  do {
    out.bytes = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL);
  } while (out.bytes < 0 && errno == EINTR);
  out.truncated = (msg.msg_flags & MSG_CTRUNC) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (out.fd_count < max_fds && out.fd_count < kMaxFds)
        fds[out.fd_count++] = fd;
      else
        ::close(fd);
    }
  }
  return out;
}

}  // namespace relay::platform::spawner_wire
