#pragma once
// What every filesystem operation shares: the description of one entry, the
// decoding of content sent in a request, and the operation's log event.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "plugins/filesystem/path_guard.hpp"
#include "plugins/filesystem/types.hpp"

namespace relay::plugins::filesystem {

// The entry at `path` (the mount's canonical `root` or a path below it),
// described itself or, with `follow_symlinks`, its destination: 404 "path not
// found" when its metadata cannot be read, 400 "path escapes mount" when
// `path` does not start with `root`. Looked up by path: for paths the
// program trusts; a request's entries are described through descriptors.
FsResult<FilesystemEntryMeta> entry_meta(const std::filesystem::path& root, const std::filesystem::path& path,
                                         bool follow_symlinks);
// The same from a status the operation read already through a descriptor.
FsResult<FilesystemEntryMeta> entry_meta(const std::filesystem::path& root, const std::filesystem::path& path,
                                         const struct stat& st);
// The same for the entry `name` of the open directory `dir`, found at `path`,
// described itself (a link is not followed).
FsResult<FilesystemEntryMeta> entry_meta_at(const std::filesystem::path& root, const std::filesystem::path& path,
                                            int dir, const std::string& name);

// The bytes a request's content stands for: "utf8" the text itself, "base64"
// strictly decoded (400 "invalid base64 content").
FsResult<std::string> decode_content(std::string_view content, FileEncoding encoding);

// One INFO event "filesystem operation requested" with `operation`, `mount` and `path`.
void log_fs_operation(std::string_view operation, std::string_view mount, std::string_view path);
// The same with the operation alone (the mount list).
void log_fs_operation(std::string_view operation);

// A value as the log event shows it: at most 160 bytes cut on a character
// boundary, followed by "…" when cut.
std::string log_value(std::string_view value);

}  // namespace relay::plugins::filesystem
