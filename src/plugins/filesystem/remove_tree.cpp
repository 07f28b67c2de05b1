#include "plugins/filesystem/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace relay::plugins::filesystem {

namespace fs = std::filesystem;

namespace {

// Every directory is opened relative to the one above it and with O_NOFOLLOW,
// so a directory swapped for a link while the walk runs fails to open as a
// directory instead of leading the walk elsewhere.
DIR* open_dir_at(int at, const char* name) {
  int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return dir;
}

struct Frame {
  DIR* dir;
  std::string name;  // the directory's name in the one above it
};

// The open directories from the removed one down to the current one.
class DirStack {
 public:
  ~DirStack() {
    for (auto& frame : frames_) ::closedir(frame.dir);
  }
  bool empty() const { return frames_.empty(); }
  std::size_t depth() const { return frames_.size(); }
  Frame& top() { return frames_.back(); }
  void push(DIR* dir, std::string name) { frames_.push_back({dir, std::move(name)}); }
  // Closes the current directory and gives its name back.
  std::string pop() {
    std::string name = std::move(frames_.back().name);
    ::closedir(frames_.back().dir);
    frames_.pop_back();
    return name;
  }
  // The descriptor the current directory's name is relative to.
  int parent_fd(int base) const { return frames_.empty() ? base : ::dirfd(frames_.back().dir); }

 private:
  std::vector<Frame> frames_;
};

bool is_directory_entry(int dir_fd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st {};
  return ::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

Status remove_dir_at(int base, const std::string& name) {
  DirStack stack;
  DIR* first = open_dir_at(base, name.c_str());
  if (first == nullptr) return fail(Error::last_os_error());
  stack.push(first, name);

  // Each pass handles one entry; every entry is removed once, so the walk ends.
  while (!stack.empty()) {
    DIR* dir = stack.top().dir;
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return fail(Error::last_os_error());
      std::string done = stack.pop();
      if (::unlinkat(stack.parent_fd(base), done.c_str(), AT_REMOVEDIR) != 0) return fail(Error::last_os_error());
      continue;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;

    const int fd = ::dirfd(dir);
    if (!is_directory_entry(fd, *entry)) {
      if (::unlinkat(fd, entry->d_name, 0) != 0) return fail(Error::last_os_error());
      continue;
    }
    if (stack.depth() >= kMaxRemoveDepth) return fail(Error::from_errno(ELOOP));
    DIR* child = open_dir_at(fd, entry->d_name);
    if (child == nullptr) {
      // Replaced by a link or a file since it was listed: remove that itself.
      if (errno != ENOTDIR && errno != ELOOP) return fail(Error::last_os_error());
      if (::unlinkat(fd, entry->d_name, 0) != 0) return fail(Error::last_os_error());
      continue;
    }
    stack.push(child, entry->d_name);
  }
  return {};
}

}  // namespace

Status remove_tree_at(int dir, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return fail(Error::from_errno(EINVAL));
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_os_error());
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0) return fail(Error::last_os_error());
    return {};
  }
  return remove_dir_at(dir, name);
}

Status remove_tree(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return fail(Error::from_errno(EINVAL));
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  int base = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) return fail(Error::last_os_error());
  Status out = remove_tree_at(base, name.native());
  ::close(base);
  return out;
}

}  // namespace relay::plugins::filesystem
