#pragma once
// Process ids: this process's own, and whether an id still names a process.
// An id says nothing about which program holds it: once its process has
// ended the system may give it to another, so a caller that finds an id
// alive checks by other means that it is still the process it knew.

#include <cstdint>

namespace relay::platform {

// The id of this process.
std::int64_t current_process_id();

// True while a process with id `pid` exists, also one of another user that
// this process may not signal (and on POSIX one that has ended but was not
// yet reaped by its parent). False for an id no process has, and for ids no
// process can have (zero, negative, out of the platform's range).
bool process_exists(std::int64_t pid);

}  // namespace relay::platform
