#pragma once
// File operations the program's own files need: private folders, durable
// writes and renames. Errors are the operating system's, without context.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace relay::platform {

// Creates `dir` and its missing parents; new folders are private to the user
// (0700 on POSIX). A folder that already stands, or that another process makes
// meanwhile, is fine; otherwise the system's error for the deepest folder that
// could not be made (a file where a parent folder should be: "Not a directory").
Status create_private_dirs(const std::filesystem::path& dir);

// Creates or truncates `path`, writes `data`, flushes it to disk and closes it.
// On POSIX the file gets `mode` (also when it existed with another mode).
Status write_file_synced(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

#ifndef _WIN32
// Writes all of `data` to an open descriptor, going on after short writes and EINTR.
Status write_all(int fd, std::string_view data);
#endif

// Renames `from` over `to` (replacing it), then flushes the folder so the rename survives a crash.
Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// The first `limit` bytes of a file, or all of a shorter one. Never waits for a
// writer: a FIFO or device with nothing to read gives what it has (on POSIX it
// is opened non-blocking).
Result<std::string> read_file_prefix(const std::filesystem::path& path, std::size_t limit);

// True when the path names nothing (the lookup failed with "not found"); false when
// it exists; the error for any other failure of the lookup.
Result<bool> is_missing(const std::filesystem::path& path);

}  // namespace relay::platform
