#pragma once
// The absolute form of a path as the user typed it, without looking at the file system.

#include <filesystem>

#include "error.hpp"

namespace relay::platform {

// A relative path joined to the process's current directory; "." parts and
// doubled separators dropped, ".." parts kept, no link resolved, nothing else
// read (on Windows: the system's full path name of the text). An empty path
// fails with "cannot make an empty path absolute"; a current directory that
// cannot be read, with the system's error.
Result<std::filesystem::path> absolute_path(const std::filesystem::path& path);

}  // namespace relay::platform
