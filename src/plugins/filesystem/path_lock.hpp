#pragma once
// One lock per file within the process, so that write, append and edit of the
// same file never interleave (an edit's read and its rewrite stay together).
// Locks are keyed by canonical path, so two names of one file share a lock;
// an entry exists only while someone holds or waits for it.

#include <cstddef>
#include <filesystem>
#include <string>

namespace relay::plugins::filesystem {

struct MountTarget;

class PathLock {
 public:
  struct Entry;  // defined in the .cpp

  // Blocks until no other holder of `key` remains, then holds it.
  explicit PathLock(std::string key);
  // Releases the lock; the last user removes the entry.
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  std::string key_;
  Entry* entry_;
};

// The key of `path`: its canonical form, or for a missing path the canonical
// form of its nearest existing ancestor followed by the missing names
// (looked up by name; operations use the form for a `MountTarget`).
std::string path_lock_key(const std::filesystem::path& path);

// The key of an operation's target, of the same form as `path_lock_key` of a
// path: the system's name of the directory that holds it (links resolved)
// and its name there, or for a missing directory its nearest existing
// ancestor followed by the missing names.
std::string path_lock_key(const MountTarget& target);

// The number of keys held or waited for now.
std::size_t path_lock_count();

}  // namespace relay::plugins::filesystem
