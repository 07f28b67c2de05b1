#include "plugins/filesystem/walk/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
};

enum class FileRead { absent, ok, fault };

// A whole small file. Opened without blocking and only when regular, so a
// FIFO named like an ignore file cannot stall the walk.
FileRead read_regular_file(const fs::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? FileRead::absent : FileRead::fault;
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

void load_rules(const fs::path& path, IgnoreRules& rules, std::size_t& faults) {
  std::string text;
  switch (read_regular_file(path, text)) {
    case FileRead::absent: return;
    case FileRead::fault: ++faults; return;
    case FileRead::ok:
      rules = IgnoreRules::parse(text);
      faults += rules.faults();
      return;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The repository folder of a working tree: ".git" itself, or the folder a
// ".git" file names ("gitdir: ..."), then its common folder for a linked worktree.
std::optional<fs::path> git_dir_of(const fs::path& dir) {
  fs::path dot_git = dir / ".git";
  struct stat st {};
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot_git;
  std::string text;
  if (read_regular_file(dot_git, text) != FileRead::ok) return std::nullopt;
  std::string_view line = trim(text);
  if (!line.starts_with("gitdir:")) return std::nullopt;
  fs::path git_dir = fs::path(std::string(trim(line.substr(7))));
  if (git_dir.is_relative()) git_dir = dir / git_dir;
  std::string common;
  if (read_regular_file(git_dir / "commondir", common) == FileRead::ok) {
    fs::path c = fs::path(std::string(trim(common)));
    return c.is_relative() ? git_dir / c : c;
  }
  return git_dir;
}

struct Presence {
  bool ignore = true;
  bool gitignore = true;
  bool git = true;
};

// The ignore files of one directory; `present` says which names the directory
// holds (all assumed for a directory that was not listed).
Level make_level(fs::path dir, std::size_t depth, Presence present) {
  Level level;
  level.depth = depth;
  if (present.ignore) load_rules(dir / ".ignore", level.ignore, level.faults);
  if (present.gitignore) load_rules(dir / ".gitignore", level.gitignore, level.faults);
  if (present.git) {
    struct stat st {};
    level.has_git = ::lstat((dir / ".git").c_str(), &st) == 0;
    if (level.has_git) {
      if (auto git_dir = git_dir_of(dir)) load_rules(*git_dir / "info" / "exclude", level.exclude, level.faults);
    }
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

Result<std::vector<Child>> read_dir(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(Error::last_os_error().context(fmt::format("cannot open directory {}", dir.native())));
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

class Walk {
 public:
  Walk(const WalkOptions& options, const Visitor& visit) : options_(options), visit_(visit) {}

  Status run(const fs::path& start_in) {
    fs::path start = start_in.is_absolute() ? start_in : fs::absolute(start_in);
    struct stat st {};
    if (::stat(start.c_str(), &st) != 0)
      return fail(Error::last_os_error().context(fmt::format("cannot walk {}", start.native())));
    for (const auto& part : start.relative_path()) {
      if (!part.empty()) names_.push_back(part.native());
    }
    RELAY_CHECK(load_parents(start));

    EntryType start_type = type_of_mode(st.st_mode);
    if (!visit_(WalkEntry{start, start_type, 0}) || start_type != EntryType::directory) return {};

    auto children = read_dir(start);
    if (!children) return fail(std::move(children.error()));
    push(make_level(start, names_.size(), Presence{}), std::move(*children));
    return descend();
  }

 private:
  Status load_parents(const fs::path& start) {
    fs::path dir = start;
    std::size_t depth = names_.size();
    while (dir.has_relative_path() && depth > 0) {
      dir = dir.parent_path();
      --depth;
      Level level = make_level(dir, depth, Presence{});
      if (level.faults > 0)
        return fail(fmt::format("an ignore file in {} cannot be read or holds an invalid pattern", dir.native()));
      parents_any_git_ = parents_any_git_ || level.has_git;
      parents_.push_back(std::move(level));
    }
    return {};
  }

  void push(Level level, std::vector<Child> children) {
    if (level.has_git) ++git_frames_;
    frames_.push_back(Frame{std::move(level), std::move(children)});
  }

  void pop() {
    if (frames_.back().level.has_git) --git_frames_;
    frames_.pop_back();
  }

  Status descend() {
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      if (frame.next == frame.children.size()) {
        pop();
        continue;
      }
      Child child = std::move(frame.children[frame.next++]);
      fs::path path = frame.level.dir / child.name;
      names_.resize(frame.level.depth);
      names_.push_back(child.name);
      const bool is_dir = child.type == EntryType::directory;

      Match m = matched(is_dir);
      if (m == Match::ignore) continue;
      if (m != Match::allow && !options_.include_hidden && child.name.starts_with('.')) continue;
      if (!visit_(WalkEntry{path, child.type, frames_.size()})) return {};
      if (!is_dir) continue;

      auto children = read_dir(path);
      if (!children) return fail(std::move(children.error()));
      Presence present{false, false, false};
      for (const auto& c : *children) {
        if (c.name == ".ignore") present.ignore = true;
        else if (c.name == ".gitignore") present.gitignore = true;
        else if (c.name == ".git") present.git = true;
      }
      // `frame` may dangle from here on: push grows the stack.
      push(make_level(std::move(path), names_.size(), present), std::move(*children));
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
  std::vector<std::string> names_;  // the names of the current entry's absolute path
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

Status walk(const fs::path& start, const WalkOptions& options, const Visitor& visit) {
  Walk w(options, visit);
  return w.run(start);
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
