#pragma once
// What the relay and its spawner say to each other over their socket pair.
//
// The relay sends a request head (with descriptors attached to it) followed by
// `payload` bytes; the spawner answers every spawn request with one reply head
// (the status descriptor attached when the child started). Release requests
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

// Flags of a spawn request; the attached descriptors come in this order.
enum Flag : std::uint32_t {
  kDirFd = 1u << 0,      // a directory descriptor to enter
  kStdin = 1u << 1,      // a descriptor for the child's 0; without it 0 is closed
  kStdout = 1u << 2,     // ... for 1
  kStderr = 1u << 3,     // ... for 2
  kDirPath = 1u << 4,    // the payload ends with a directory path to enter
  kDeathSignal = 1u << 5,  // the child gets SIGKILL as soon as the spawner dies
};

inline constexpr unsigned kMaxFds = 4;

struct RequestHead {
  std::uint32_t kind = 0;
  std::uint32_t flags = 0;
  std::int32_t pid = 0;         // kRelease: the child
  std::uint32_t argc = 0;       // strings of argv, argv[0] being the program run
  std::uint32_t envc = 0;       // strings of the environment, after argv
  std::uint32_t payload = 0;    // bytes after the head: NUL-terminated strings
};

// The answer to a spawn request: pid > 0 when the child runs the program, else
// the step that failed and its errno.
struct ReplyHead {
  std::int32_t pid = -1;
  std::int32_t stage = 0;  // a SpawnStage
  std::int32_t error = 0;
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
