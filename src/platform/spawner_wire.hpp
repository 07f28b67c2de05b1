#pragma once
// What the relay and its spawner say to each other over their socket pair.
//
// The relay sends a request head (with descriptors attached to it) followed by
// `payload` bytes; the spawner answers every spawn request with one reply head
// (the status descriptor attached when the child started). Release requests
// have no answer. Both ends run on one machine, so records go as they lie in
// memory.

#include <cstdint>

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

}  // namespace relay::platform::spawner_wire
