#include "plugins/filesystem/walk/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugins/filesystem/walk/ignore_rules.hpp"

namespace relay::plugins::filesystem::walk {

namespace {

namespace fs = std::filesystem;

struct Child {
  std::string name;
  EntryType type;
};

struct Level {
  fs::path dir;
  std::size_t depth = 0;  // the number of names in `dir`
  IgnoreRules ignore;
  IgnoreRules gitignore;
  IgnoreRules exclude;  // the repository's info/exclude, where `dir` holds ".git"
  bool has_git = false;
  std::size_t faults = 0;  // unreadable ignore files and lines that are no pattern
};

struct Frame {
  Level level;
  std::vector<Child> children;
  std::size_t next = 0;
  std::string name;  // the directory's name in the one above it
  UniqueFd fd;       // the directory; let go of below the held levels (see `Walk::dir_fd`)
};

// Directories held open on the way down; below them only the current one is,
// and one above it is opened again from the deepest held one when the walk
// climbs back to it.
constexpr std::size_t kHeldLevels = 64;

enum class FileRead { absent, ok, fault };

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A whole small file opened already, read only when regular, so a FIFO named
// like an ignore file cannot stall the walk; the descriptor is closed.
FileRead read_open_file(int fd, std::string& out) {
  struct stat st {};
  FileRead result = FileRead::ok;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result = FileRead::fault;
  } else {
    out.clear();
    char buf[16384];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) result = FileRead::fault;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return result;
}

// The same by path (opened without blocking).
FileRead read_regular_file(const fs::path& path, std::string& out) {
  int fd = ::open(path.c_str(), kReadFlags);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? FileRead::absent : FileRead::fault;
  return read_open_file(fd, out);
}

void load_rules_from(FileRead read, const std::string& text, IgnoreRules& rules, std::size_t& faults) {
  switch (read) {
    case FileRead::absent: return;
    case FileRead::fault: ++faults; return;
    case FileRead::ok:
      rules = IgnoreRules::parse(text);
      faults += rules.faults();
      return;
  }
}

void load_rules(const fs::path& path, IgnoreRules& rules, std::size_t& faults) {
  std::string text;
  FileRead read = read_regular_file(path, text);
  load_rules_from(read, text, rules, faults);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// How the files of a directory of the walk are read. Below the root of a walk
// beneath a mount: through the root's descriptor, a link resolved inside it
// and one that leads out not read. Elsewhere (a walk by path, the directories
// above the root): by path, as git reads them.
class Files {
 public:
  Files(const Beneath* root, std::size_t root_depth) : root_(root), root_depth_(root_depth) {}

  // The file `rel` below the directory `dir`, whose absolute names are `dir_names`.
  FileRead read(std::span<const std::string> dir_names, const fs::path& dir, std::initializer_list<const char*> rel,
                std::string& out) const {
    if (auto names = inside(dir_names, rel)) {
      auto fd = root_->open(*names, kReadFlags);
      if (!fd) return absent(fd.error().os_code()) ? FileRead::absent : FileRead::fault;
      return read_open_file(fd->release(), out);
    }
    fs::path path = dir;
    for (const char* r : rel) path /= r;
    return read_regular_file(path, out);
  }

  // Whether anything, a broken link too, stands at `name` in the directory.
  bool entry_exists(std::span<const std::string> dir_names, const fs::path& dir, const char* name) const {
    if (auto names = inside(dir_names, {name})) {
      auto at = root_->locate(*names, false);
      struct stat st {};
      return at && ::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    struct stat st {};
    return ::lstat((dir / name).c_str(), &st) == 0;
  }

  // Whether `name` in the directory is a directory, links followed.
  bool is_directory(std::span<const std::string> dir_names, const fs::path& dir, const char* name) const {
    struct stat st {};
    if (auto names = inside(dir_names, {name})) {
      auto fd = root_->open(*names, O_PATH);
      return fd && ::fstat(fd->get(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return ::stat((dir / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

 private:
  static bool absent(int err) { return err == ENOENT || err == ENOTDIR || err == EXDEV; }

  std::optional<std::vector<std::string>> inside(std::span<const std::string> dir_names,
                                                 std::initializer_list<const char*> rel) const {
    if (root_ == nullptr || dir_names.size() < root_depth_) return std::nullopt;
    std::vector<std::string> names(dir_names.begin() + static_cast<std::ptrdiff_t>(root_depth_), dir_names.end());
    for (const char* r : rel) names.emplace_back(r);
    return names;
  }

  const Beneath* root_;
  std::size_t root_depth_;
};

// The exclude file of the repository whose working tree is `dir`: in ".git"
// itself, or in the folder a ".git" file names ("gitdir: ..."), or in its
// common folder for a linked worktree. Those named folders are git's own and
// read by path.
void load_exclude(const Files& files, std::span<const std::string> dir_names, const fs::path& dir, Level& level) {
  std::string text;
  if (files.is_directory(dir_names, dir, ".git")) {
    FileRead read = files.read(dir_names, dir, {".git", "info", "exclude"}, text);
    load_rules_from(read, text, level.exclude, level.faults);
    return;
  }
  if (files.read(dir_names, dir, {".git"}, text) != FileRead::ok) return;
  std::string_view line = trim(text);
  if (!line.starts_with("gitdir:")) return;
  fs::path git_dir = fs::path(std::string(trim(line.substr(7))));
  if (git_dir.is_relative()) git_dir = dir / git_dir;
  std::string common;
  if (read_regular_file(git_dir / "commondir", common) == FileRead::ok) {
    fs::path c = fs::path(std::string(trim(common)));
    git_dir = c.is_relative() ? git_dir / c : c;
  }
  load_rules(git_dir / "info" / "exclude", level.exclude, level.faults);
}

struct Presence {
  bool ignore = true;
  bool gitignore = true;
  bool git = true;
};

// The ignore files of one directory, whose absolute names are `dir_names`;
// `present` says which names the directory holds (all assumed for a
// directory that was not listed).
Level make_level(const Files& files, std::span<const std::string> dir_names, fs::path dir, Presence present) {
  Level level;
  level.depth = dir_names.size();
  std::string text;
  if (present.ignore)
    load_rules_from(files.read(dir_names, dir, {".ignore"}, text), text, level.ignore, level.faults);
  if (present.gitignore)
    load_rules_from(files.read(dir_names, dir, {".gitignore"}, text), text, level.gitignore, level.faults);
  if (present.git) {
    level.has_git = files.entry_exists(dir_names, dir, ".git");
    if (level.has_git) load_exclude(files, dir_names, dir, level);
  }
  level.dir = std::move(dir);
  return level;
}

EntryType type_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISLNK(mode)) return EntryType::symlink;
  if (S_ISREG(mode)) return EntryType::file;
  return EntryType::other;
}

// The entries of the open directory `fd` (which stays open), named `dir` in errors.
Result<std::vector<Child>> read_dir(int fd, const fs::path& dir) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* d = own < 0 ? nullptr : ::fdopendir(own);
  if (d == nullptr) {
    Error e = Error::last_os_error().context(fmt::format("cannot open directory {}", dir.native()));
    if (own >= 0) ::close(own);
    return fail(std::move(e));
  }
  ::rewinddir(d);
  std::vector<Child> out;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return fail(Error::from_errno(err).context(fmt::format("cannot read directory {}", dir.native())));
      return out;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryType type;
    switch (e->d_type) {
      case DT_DIR: type = EntryType::directory; break;
      case DT_LNK: type = EntryType::symlink; break;
      case DT_REG: type = EntryType::file; break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          int err = errno;
          ::closedir(d);
          return fail(Error::from_errno(err).context(fmt::format("cannot read directory {}", dir.native())));
        }
        type = type_of_mode(st.st_mode);
        break;
      }
      default: type = EntryType::other; break;
    }
    out.push_back({std::string(name), type});
  }
}

std::vector<std::string> names_of(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) out.push_back(part.native());
  }
  return out;
}

// Where a walk starts: the entry `name` of the open directory `dir`, named
// `path` in the entries; `files` reads the ignore files on the way.
struct Start {
  fs::path path;
  UniqueFd dir;
  std::string name;
};

class Walk {
 public:
  Walk(const WalkOptions& options, const Visitor& visit, Files files)
      : options_(options), visit_(visit), files_(files) {}

  Status run(Start start) {
    struct stat st {};
    if (::fstatat(start.dir.get(), start.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(Error::last_os_error().context(fmt::format("cannot walk {}", start.path.native())));
    names_ = names_of(start.path);
    RELAY_CHECK(load_parents(start.path));

    EntryType start_type = type_of_mode(st.st_mode);
    if (!visit_(WalkEntry{start.path, start_type, 0, start.dir.get(), start.name}) ||
        start_type != EntryType::directory)
      return {};

    UniqueFd fd(::openat(start.dir.get(), start.name.c_str(), kDirFlags));
    if (!fd) return fail(Error::last_os_error().context(fmt::format("cannot open directory {}", start.path.native())));
    auto children = read_dir(fd.get(), start.path);
    if (!children) return fail(std::move(children.error()));
    push(make_level(files_, names_, start.path, Presence{}), std::move(*children), {}, std::move(fd));
    return descend();
  }

 private:
  Status load_parents(const fs::path& start) {
    fs::path dir = start;
    std::size_t depth = names_.size();
    while (dir.has_relative_path() && depth > 0) {
      dir = dir.parent_path();
      --depth;
      Level level = make_level(files_, std::span(names_).first(depth), dir, Presence{});
      if (level.faults > 0)
        return fail(fmt::format("an ignore file in {} cannot be read or holds an invalid pattern", dir.native()));
      parents_any_git_ = parents_any_git_ || level.has_git;
      parents_.push_back(std::move(level));
    }
    return {};
  }

  void push(Level level, std::vector<Child> children, std::string name, UniqueFd fd) {
    if (level.has_git) ++git_frames_;
    // Above the new one, only the held levels keep their directories open.
    if (!frames_.empty() && frames_.size() > kHeldLevels) frames_.back().fd.reset();
    frames_.push_back(Frame{std::move(level), std::move(children), 0, std::move(name), std::move(fd)});
  }

  void pop() {
    if (frames_.back().level.has_git) --git_frames_;
    frames_.pop_back();
  }

  // The open directory of frame `i`, opened again when the walk let go of
  // it: down from the nearest frame above that holds one, through names that
  // were directories when listed, no link followed. -1 when one is gone.
  int dir_fd(std::size_t i) {
    if (frames_[i].fd) return frames_[i].fd.get();
    std::size_t held = i;
    while (held > 0 && !frames_[held - 1].fd) --held;
    if (held == 0) return -1;  // the start's frame always holds its directory
    UniqueFd at;
    for (std::size_t k = held; k <= i; ++k) {
      int from = k == held ? frames_[held - 1].fd.get() : at.get();
      at = UniqueFd(::openat(from, frames_[k].name.c_str(), kDirFlags));
      if (!at) return -1;
    }
    frames_[i].fd = std::move(at);
    return frames_[i].fd.get();
  }

  Status descend() {
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      if (frame.next == frame.children.size()) {
        pop();
        continue;
      }
      Child child = std::move(frame.children[frame.next++]);
      path_text_.assign(frame.level.dir.native());
      if (!path_text_.ends_with('/')) path_text_ += '/';
      path_text_ += child.name;
      fs::path path(path_text_);
      names_.resize(frame.level.depth);
      names_.push_back(child.name);
      const bool is_dir = child.type == EntryType::directory;

      Match m = matched(is_dir);
      if (m == Match::ignore) continue;
      if (m != Match::allow && !options_.include_hidden && child.name.starts_with('.')) continue;
      const int parent = dir_fd(frames_.size() - 1);
      if (parent < 0) return fail(fmt::format("cannot open directory {} again", frame.level.dir.native()));
      // The entry owns its path while it is visited, and gives it back: one path per entry.
      WalkEntry entry{std::move(path), child.type, frames_.size(), parent, child.name};
      if (!visit_(entry)) return {};
      if (!is_dir) continue;
      path = std::move(entry.path);

      UniqueFd fd(::openat(parent, child.name.c_str(), kDirFlags));
      // Swapped for a link or a file since it was listed: not entered.
      if (!fd && (errno == ELOOP || errno == ENOTDIR)) continue;
      if (!fd) return fail(Error::last_os_error().context(fmt::format("cannot open directory {}", path.native())));
      auto children = read_dir(fd.get(), path);
      if (!children) return fail(std::move(children.error()));
      Presence present{false, false, false};
      for (const auto& c : *children) {
        if (c.name == ".ignore") present.ignore = true;
        else if (c.name == ".gitignore") present.gitignore = true;
        else if (c.name == ".git") present.git = true;
      }
      // `frame` may dangle from here on: push grows the stack.
      push(make_level(files_, names_, std::move(path), present), std::move(*children), std::move(child.name),
           std::move(fd));
    }
    return {};
  }

  // The decision for the entry named by `names_`: the deepest ".ignore" that
  // matches, else the deepest ".gitignore" within the repository, else its
  // exclude file, else the global excludes.
  Match matched(bool is_dir) {
    const bool any_git = parents_any_git_ || git_frames_ > 0;
    Match m_ignore = Match::none, m_git = Match::none, m_exclude = Match::none;
    bool saw_git = false;
    const Level* repo = nullptr;
    auto consult = [&](const Level& level) {
      std::span<const std::string> rel(names_.begin() + static_cast<std::ptrdiff_t>(level.depth), names_.end());
      if (m_ignore == Match::none && !level.ignore.empty()) m_ignore = level.ignore.match(rel, is_dir);
      if (any_git && !saw_git) {
        if (m_git == Match::none && !level.gitignore.empty()) m_git = level.gitignore.match(rel, is_dir);
        if (m_exclude == Match::none && !level.exclude.empty()) m_exclude = level.exclude.match(rel, is_dir);
      }
      if (level.has_git && !saw_git) repo = &level;
      saw_git = saw_git || level.has_git;
    };
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) consult(it->level);
    for (const auto& level : parents_) consult(level);

    if (m_ignore != Match::none) return m_ignore;
    if (m_git != Match::none) return m_git;
    if (m_exclude != Match::none) return m_exclude;
    if (repo != nullptr) {
      const IgnoreRules& global = global_rules();
      std::span<const std::string> rel(names_.begin() + static_cast<std::ptrdiff_t>(repo->depth), names_.end());
      if (!global.empty()) return global.match(rel, is_dir);
    }
    return Match::none;
  }

  const IgnoreRules& global_rules() {
    if (!global_) {
      global_.emplace();
      auto path = options_.global_excludes ? options_.global_excludes : global_git_excludes();
      std::size_t faults = 0;  // a faulty global file only loses its bad lines
      if (path && !path->empty()) load_rules(*path, *global_, faults);
    }
    return *global_;
  }

  const WalkOptions& options_;
  const Visitor& visit_;
  const Files files_;
  std::vector<std::string> names_;  // the names of the current entry's absolute path
  std::string path_text_;           // the current entry's path, built in place
  std::vector<Level> parents_;      // the directories above the start, nearest first
  bool parents_any_git_ = false;
  std::vector<Frame> frames_;
  std::size_t git_frames_ = 0;
  std::optional<IgnoreRules> global_;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// `core.excludesFile` of one git config file, when it sets one.
std::optional<std::string> excludes_from_config(std::string_view text) {
  std::optional<std::string> found;
  bool in_core = false;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      in_core = close != std::string_view::npos && lower(trim(line.substr(1, close - 1))) == "core";
      continue;
    }
    if (!in_core) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || lower(trim(line.substr(0, eq))) != "excludesfile") continue;
    std::string_view value = trim(line.substr(eq + 1));
    std::string out;
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
      char c = value[i];
      if (c == '"') quoted = !quoted;
      else if (!quoted && (c == '#' || c == ';')) break;
      else if (c == '\\' && i + 1 < value.size()) out += value[++i];
      else out += c;
    }
    found = std::string(trim(out));
  }
  return found;
}

}  // namespace

Status walk(const fs::path& start_in, const WalkOptions& options, const Visitor& visit) {
  fs::path start = start_in.is_absolute() ? start_in : fs::absolute(start_in);
  // The start's final entry, links resolved, is what the walk opens.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(start.c_str(), nullptr), &std::free);
  if (!real) return fail(Error::last_os_error().context(fmt::format("cannot walk {}", start.native())));
  fs::path final_path(real.get());
  fs::path parent = final_path.has_relative_path() ? final_path.parent_path() : final_path;
  std::string name = final_path.has_relative_path() ? final_path.filename().native() : std::string(".");
  UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(Error::last_os_error().context(fmt::format("cannot walk {}", start.native())));
  Walk w(options, visit, Files(nullptr, 0));
  return w.run(Start{std::move(start), std::move(dir), std::move(name)});
}

Status walk_beneath(const Beneath& root, std::span<const std::string> names, const WalkOptions& options,
                    const Visitor& visit) {
  fs::path start = root.path();
  for (const auto& name : names) start /= name;
  auto at = root.locate(names, true);
  if (!at) return fail(std::move(at.error()).context(fmt::format("cannot walk {}", start.native())));
  Walk w(options, visit, Files(&root, names_of(root.path()).size()));
  return w.run(Start{std::move(start), std::move(at->dir), std::move(at->name)});
}

std::optional<fs::path> global_git_excludes() {
  const char* home_env = std::getenv("HOME");
  const char* xdg_env = std::getenv("XDG_CONFIG_HOME");
  std::optional<fs::path> home;
  if (home_env != nullptr && *home_env != '\0') home = fs::path(home_env);
  std::optional<fs::path> xdg;
  if (xdg_env != nullptr && *xdg_env != '\0') xdg = fs::path(xdg_env);
  else if (home) xdg = *home / ".config";
  if (!xdg) return std::nullopt;

  std::optional<std::string> configured;
  std::vector<fs::path> configs{*xdg / "git" / "config"};
  if (home) configs.push_back(*home / ".gitconfig");
  for (const auto& config : configs) {
    std::string text;
    if (read_regular_file(config, text) != FileRead::ok) continue;
    if (auto value = excludes_from_config(text)) configured = std::move(value);
  }
  if (configured && !configured->empty()) {
    if (configured->starts_with("~/") && home) return *home / configured->substr(2);
    return fs::path(*configured);
  }
  return *xdg / "git" / "ignore";
}

}  // namespace relay::plugins::filesystem::walk
