#pragma once
// The directory walker that honours ignore files.
//
// Walks depth first from a start path, the entries of each directory in the
// order the system lists them, links never followed (a link to a directory is
// yielded, not entered). Ignore files, as git and the common search tools
// read them:
//   - ".ignore" files apply in every directory;
//   - ".gitignore" files, the repository's "info/exclude" and the user's
//     global git excludes apply only inside a git repository (a directory
//     holding ".git"), and only up to that repository's top;
//   - the files of the directories above the start apply too;
//   - a deeper file overrides a shallower one, ".ignore" overrides
//     ".gitignore", which overrides the exclude file, which overrides the
//     global excludes; an entry that is ignored is neither yielded nor entered.
// Hidden entries (a name starting with ".") are skipped unless asked for or
// re-included by a "!" rule. The start is always yielded (depth 0), even when
// it is a file.
//
// Every directory is opened relative to the one above it, without following
// a link, and each entry is handed over with that directory's descriptor, so
// a visitor acts on the very entry that was listed: a directory swapped for a
// link while the walk runs is not entered.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "plugins/filesystem/beneath.hpp"

namespace relay::plugins::filesystem::walk {

enum class EntryType { file, directory, symlink, other };

struct WalkEntry {
  std::filesystem::path path;  // the start joined with the names below it
  EntryType type;              // of the entry itself, links not followed (the start: followed)
  std::size_t depth;           // 0 for the start
  int dir = -1;                // the open directory holding the entry, during the visit
  std::string_view name{};     // the entry's name in `dir` (the start: its final entry, links resolved)
};

struct WalkOptions {
  bool include_hidden = false;
  // The global git excludes file; unset: git's own lookup (`global_git_excludes`).
  std::optional<std::filesystem::path> global_excludes;
};

// Gives false to stop the walk early.
using Visitor = std::function<bool(const WalkEntry&)>;

// Walks from `start`. A directory that cannot be read, or an ignore file above
// the start that cannot be read or holds a line that is no pattern, is an
// error; such a fault in an ignore file met while descending is not (its
// readable lines still apply). Stopping early is success. The start is
// found by path, for paths the program trusts; a mount is walked with
// `walk_beneath`.
Status walk(const std::filesystem::path& start, const WalkOptions& options, const Visitor& visit);

// The same from the entry `names` below a mount's `root`, found beneath its
// descriptor with every link resolved inside; entries are named by the root
// joined with `names` and the names below. Ignore files below the root are
// read through its descriptor too (a link in them leading out is not read),
// those of the directories above it by path.
Status walk_beneath(const Beneath& root, std::span<const std::string> names, const WalkOptions& options,
                    const Visitor& visit);

// The user's global excludes file as git finds it: `core.excludesFile` from
// "$XDG_CONFIG_HOME/git/config" or "~/.gitconfig" (the latter winning), else
// "$XDG_CONFIG_HOME/git/ignore" (XDG_CONFIG_HOME defaulting to "~/.config").
// None when no home is known.
std::optional<std::filesystem::path> global_git_excludes();

}  // namespace relay::plugins::filesystem::walk
